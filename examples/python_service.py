#!/usr/bin/python3
"""A service for commagent-host, written from docs/wire.md alone.

Binds a ROUTER socket, answers every synchronous and asynchronous request
at once with a copy of the request marked as an answer, and consumes the
registration and one-way requests without a reply. Runs until SIGINT or
SIGTERM (or --max-seconds), then prints one JSON line of what it did on
standard output and exits 0.

Needs pyzmq; Debian's python3-zmq is for /usr/bin/python3:

    /usr/bin/python3 examples/python_service.py --endpoint tcp://127.0.0.1:5555
    build/default/bin/commagent-host --config examples/transport.xml
"""
import argparse
import json
import os
import signal
import sys
import time

import zmq

# The codec of docs/wire.md, beside this file (its names are this module's
# too, for programs that build on it); nothing compiled is left beside it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvx_wire import (  # noqa: E402,F401
    CALL_ASYNC, CALL_ONEWAY, CALL_SYNC, IDX_CALL_MODE, IDX_PACKET_ID,
    TAG_CALL_MODE, TAG_PACKET_ID, BadFrame, Message, answer_of, decode,
    encode)


def reply_to(request, counts):
    """The answer to send for `request`, or None: the registration and
    one-way requests get no reply, nor does any other call mode. Nothing is
    kept per sender: a host talks over several connections (docs/wire.md,
    section 1), and each request is answered on its own.
    """
    if not request.has_int(TAG_CALL_MODE, IDX_CALL_MODE):
        counts["registrations"] += 1  # no reply
        return None
    mode = request.int_at(TAG_CALL_MODE, IDX_CALL_MODE)
    if mode == CALL_ONEWAY:
        counts["oneway"] += 1  # no reply
        return None
    if mode not in (CALL_SYNC, CALL_ASYNC):
        counts["other"] += 1
        return None
    counts["sync" if mode == CALL_SYNC else "async"] += 1
    return answer_of(request)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", default="tcp://127.0.0.1:5555",
                        help="where to bind (tcp://ADDRESS:PORT, port * "
                             "picks a free one, or ipc://PATH)")
    parser.add_argument("--max-seconds", type=float, default=0,
                        help="stop after this long (0: run until a signal)")
    args = parser.parse_args()

    context = zmq.Context()
    socket = context.socket(zmq.ROUTER)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind(args.endpoint)
    bound = socket.getsockopt_string(zmq.LAST_ENDPOINT)
    print(f"python service: listening on {bound}", file=sys.stderr,
          flush=True)

    stopping = False

    def stop(_signum, _frame):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    counts = {"registrations": 0, "sync": 0, "async": 0, "oneway": 0,
              "other": 0, "answers": 0, "not_two_parts": 0, "refused": {}}
    identities = set()  # the host's connections seen
    deadline = time.monotonic() + args.max_seconds if args.max_seconds else 0
    poller = zmq.Poller()
    poller.register(socket, zmq.POLLIN)
    while not stopping and not (deadline and time.monotonic() > deadline):
        if not poller.poll(100):
            continue
        # Take what has arrived before polling again.
        while True:
            try:
                parts = socket.recv_multipart(zmq.NOBLOCK)
            except zmq.Again:
                break
            if len(parts) != 2:
                counts["not_two_parts"] += 1
                continue
            identity, frame = parts
            try:
                request = decode(frame)
            except BadFrame as e:
                reason = e.args[0]
                counts["refused"][reason] = counts["refused"].get(reason, 0) + 1
                continue
            identities.add(identity)
            answer = reply_to(request, counts)
            if answer is not None:
                # To the identity the request came from, whichever it is.
                socket.send_multipart([identity, encode(answer)])
                counts["answers"] += 1

    socket.close()
    context.term()
    counts["identities"] = len(identities)
    print(json.dumps(counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
