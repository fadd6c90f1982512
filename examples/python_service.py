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
import signal
import struct
import sys
import time

import zmq

# docs/wire.md, section 2: the frame.
MAGIC = b"KW"
VERSION = 1
FLAG_PREPARED = 0x01
MAX_FRAME = 65536
MAX_TEXT = 16384
MAX_ITEMS = 12
MAX_INDEX = 8

# docs/wire.md, section 3: the fields (include/commagent/message_fields.h).
TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER = 3, 0, 1
TAG_PACKET_ID, IDX_PACKET_ID = 11, 0
TAG_CALL_MODE, IDX_CALL_MODE = 61, 3
CALL_SYNC, CALL_ASYNC, CALL_ONEWAY = 1, 2, 4


class BadFrame(Exception):
    """A frame the decoder refuses; the argument is the reason."""


class Message:
    """A decoded frame: prepare arguments and items in order.

    items maps tag -> (ints, texts), each a dict index -> value; Python
    dicts keep insertion order, which is the frame's item order.
    """

    def __init__(self):
        self.prepared = None  # (a, b) or None
        self.items = {}

    def int_at(self, tag, index):
        item = self.items.get(tag)
        return item[0].get(index, 0) if item else 0

    def has_int(self, tag, index):
        item = self.items.get(tag)
        return item is not None and index in item[0]

    def set_int(self, tag, index, value):
        self.items.setdefault(tag, ({}, {}))[0][index] = value


def decode(frame):
    """Returns the Message in `frame`, or raises BadFrame."""
    if len(frame) > MAX_FRAME:
        raise BadFrame("frame_too_large")
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(frame):
            raise BadFrame("truncated")
        chunk = frame[pos:pos + n]
        pos += n
        return chunk

    if take(2) != MAGIC:
        raise BadFrame("bad_magic")
    if take(1)[0] != VERSION:
        raise BadFrame("unknown_version")
    flags = take(1)[0]
    if flags & ~FLAG_PREPARED:
        raise BadFrame("bad_flags")
    message = Message()
    if flags & FLAG_PREPARED:
        message.prepared = struct.unpack("<ii", take(8))
    count = take(1)[0]
    if count > MAX_ITEMS:
        raise BadFrame("too_many_items")
    for _ in range(count):
        tag, int_mask, text_mask = struct.unpack("<iBB", take(6))
        if tag in message.items:
            raise BadFrame("duplicate_tag")
        ints, texts = {}, {}
        for index in range(MAX_INDEX):
            if int_mask >> index & 1:
                ints[index] = struct.unpack("<i", take(4))[0]
        for index in range(MAX_INDEX):
            if text_mask >> index & 1:
                (length,) = struct.unpack("<H", take(2))
                if length > MAX_TEXT:
                    raise BadFrame("text_too_long")
                text = take(length)
                if b"\0" in text:
                    raise BadFrame("zero_in_text")
                texts[index] = text
        message.items[tag] = (ints, texts)
    if pos != len(frame):
        raise BadFrame("trailing_bytes")
    return message


def encode(message):
    """Returns the frame of `message` (bytes)."""
    out = bytearray(MAGIC)
    out.append(VERSION)
    if message.prepared is not None:
        out.append(FLAG_PREPARED)
        out += struct.pack("<ii", *message.prepared)
    else:
        out.append(0)
    out.append(len(message.items))
    for tag, (ints, texts) in message.items.items():
        int_mask = sum(1 << i for i in ints)
        text_mask = sum(1 << i for i in texts)
        out += struct.pack("<iBB", tag, int_mask, text_mask)
        for index in sorted(ints):
            out += struct.pack("<i", ints[index])
        for index in sorted(texts):
            out += struct.pack("<H", len(texts[index])) + texts[index]
    return bytes(out)


def answer_of(request):
    """The answer to `request`: every item copied, tag 3 index 0 set to 1.

    Copying keeps the packet id (tag 11 index 0), the call mode (tag 61
    index 3) and the caller's payload (tags 200, 201) as they were.
    """
    answer = Message()
    for tag, (ints, texts) in request.items.items():
        answer.items[tag] = (dict(ints), dict(texts))
    answer.set_int(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER)
    return answer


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
