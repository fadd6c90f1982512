#!/usr/bin/python3
"""examples/python_service.py with every fifth answer spoiled.

Usage: misanswering_service.py SERVICE_PY [service options]
Answers 1, 6, 11, ... carry a packet id no request had (id + 1000000), so
they match no waiting call. The count of spoiled answers is printed on
standard error at exit as "spoiled: N".
"""
import atexit
import importlib.util
import sys

spec = importlib.util.spec_from_file_location("python_service", sys.argv[1])
service = importlib.util.module_from_spec(spec)
spec.loader.exec_module(service)

plain_answer_of = service.answer_of
answers = 0
spoiled = 0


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


service.answer_of = spoiled_answer_of
atexit.register(lambda: print(f"spoiled: {spoiled}", file=sys.stderr,
                              flush=True))
sys.argv = [sys.argv[0]] + sys.argv[2:]
sys.exit(service.main())
