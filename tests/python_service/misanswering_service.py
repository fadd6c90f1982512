#!/usr/bin/python3
"""examples/python_service.py answering wrongly, in one of two ways.

Usage: misanswering_service.py MODE SERVICE_PY [service options]
MODE is one of:
  spoil-ids      answers 1, 6, 11, ... carry a packet id no request had
                 (id + 1000000), so they match no waiting call; prints
                 "spoiled: N" on standard error at exit;
  answer-oneway  one-way requests are answered too (a copy marked as an
                 answer, as for a call), which the protocol forbids;
                 prints "answered one-way: N" on standard error at exit.
"""
import atexit
import importlib.util
import sys

mode, path = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("python_service", path)
service = importlib.util.module_from_spec(spec)
spec.loader.exec_module(service)

plain_answer_of = service.answer_of
plain_reply_to = service.reply_to
answers = 0
spoiled = 0
answered_oneway = 0


def spoiled_answer_of(request):
    global answers, spoiled
    answer = plain_answer_of(request)
    if answers % 5 == 0:
        packet_id = answer.int_at(service.TAG_PACKET_ID, service.IDX_PACKET_ID)
        answer.set_int(service.TAG_PACKET_ID, service.IDX_PACKET_ID,
                       packet_id + 1000000)
        spoiled += 1
    answers += 1
    return answer


def reply_to_oneway_too(request, counts):
    global answered_oneway
    answer = plain_reply_to(request, counts)
    if answer is None and request.int_at(
            service.TAG_CALL_MODE, service.IDX_CALL_MODE) == service.CALL_ONEWAY:
        answered_oneway += 1
        return plain_answer_of(request)
    return answer


if mode == "spoil-ids":
    service.answer_of = spoiled_answer_of
    atexit.register(lambda: print(f"spoiled: {spoiled}", file=sys.stderr,
                                  flush=True))
elif mode == "answer-oneway":
    service.reply_to = reply_to_oneway_too
    atexit.register(lambda: print(f"answered one-way: {answered_oneway}",
                                  file=sys.stderr, flush=True))
else:
    sys.exit(f"unknown mode {mode!r}")
sys.argv = [sys.argv[0]] + sys.argv[3:]
sys.exit(service.main())
