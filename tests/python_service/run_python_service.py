#!/usr/bin/env python3
"""Runs commagent-host against examples/python_service.py on loopback TCP.

Passes when the host exits 0 and every call that expects an answer got its
own answer: none timed out, none wrong, no answer matching no call; and the
service saw one registration and every request the host sent, and answered
exactly the synchronous and asynchronous ones.

The service keeps nothing per sender and answers each request to the
identity it came from: --identities N requires it to have seen N of them
(the host's connections: one per endpoint, one per caller thread that makes
synchronous calls).

With --spoiler SCRIPT --mode MODE the service runs under SCRIPT
(misanswering_service.py):
  spoil-ids      the packet id of every fifth answer is spoiled: the host
                 must count exactly those answers as matching no call (not
                 as late ones), their calls as timed out, and end with exit
                 code 5 (the answered share is below its threshold, and the
                 unmatched answers fail the run);
  answer-oneway  one-way sends are answered too: every call is still
                 answered, but the host must count each of those answers as
                 matching no call, name the cause in its verdict and end
                 with exit code 5; with --host-arg --allow-unmatched-answers
                 --host-arg 1 (and --allowed) it counts them and exits 0.
--host-arg ARG adds ARG to the host's command line.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "support"))
# The host's books are the end-to-end runs' shared check.
from e2e import check_message_books  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ("python", "service", "host", "config"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--spoiler")
    parser.add_argument("--mode", choices=("spoil-ids", "answer-oneway"))
    parser.add_argument("--allowed", action="store_true")
    parser.add_argument("--identities", type=int)
    parser.add_argument("--host-arg", action="append", default=[])
    args = parser.parse_args()

    command = [args.python, args.service]
    if args.spoiler:
        command = [args.python, args.spoiler, args.mode, args.service]
    service = subprocess.Popen(
        command + ["--endpoint", "tcp://127.0.0.1:*", "--max-seconds", "100"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = service.stderr.readline()
        found = re.search(r"listening on (tcp://\S+)", line)
        if not found:
            print(f"the service did not start: {line!r}")
            service.kill()
            print(service.communicate(timeout=10))
            return 1
        endpoint = found.group(1)
        started = time.monotonic()
        host = subprocess.run(
            [args.host, "--config", args.config, "--endpoint", endpoint,
             "--json", "--no-progress"] + args.host_arg,
            capture_output=True, text=True, timeout=90)
        seconds = time.monotonic() - started
    finally:
        service.send_signal(signal.SIGTERM)
        service_out, service_err = service.communicate(timeout=20)

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    try:
        s = json.loads(host.stdout)
        v = json.loads(service_out.strip().splitlines()[-1])
    except (json.JSONDecodeError, IndexError) as e:
        print(f"no JSON summary ({e})\nhost stdout: {host.stdout}\n"
              f"host stderr: {host.stderr}\nservice: {service_out} "
              f"{service_err}")
        return 1

    modes = s["modes"]
    expecting = modes["sync"]["calls"] + modes["async"]["calls"]
    oneway = modes["oneway"]["sends"]
    spoiled = answered_oneway = 0
    if args.mode == "spoil-ids":
        found = re.search(r"spoiled: (\d+)", service_err)
        spoiled = int(found.group(1)) if found else -1
        check(spoiled > 0, f"the spoiler reported {spoiled} answers")
        check(host.returncode == 5, f"host exit code {host.returncode}, "
                                    "expected 5 (answered share too small)")
        check(s["ok"] is False and s["problems"] == [] and
              s["below_threshold"] is True and
              f"{spoiled} answers matched no call sent" in
              s["unmatched_failure"],
              f"host verdict: {s['problems']} {s['shortfall']} "
              f"{s['unmatched_failure']}")
    elif args.mode == "answer-oneway":
        found = re.search(r"answered one-way: (\d+)", service_err)
        answered_oneway = int(found.group(1)) if found else -1
        check(answered_oneway == oneway and oneway > 0,
              f"the service answered {answered_oneway} of {oneway} one-way "
              "sends")
        check(s["problems"] == [] and s["below_threshold"] is False,
              f"host verdict: {s['problems']} {s['shortfall']}")
        check(s["unmatched_oneway_answers"] == answered_oneway,
              f"{s['unmatched_oneway_answers']} unmatched one-way answers")
        if args.allowed:
            check(host.returncode == 0 and s["ok"] is True and
                  s["unmatched_failure"] == "",
                  f"host exit code {host.returncode}, "
                  f"{s['unmatched_failure']!r}, expected 0 (allowed)")
        else:
            check(host.returncode == 5, f"host exit code {host.returncode}, "
                                        "expected 5 (unmatched answers)")
            check(s["ok"] is False and
                  s["unmatched_failure"].startswith(
                      f"{answered_oneway} answers matched no call sent") and
                  "the service answers one-way sends" in
                  s["unmatched_failure"],
                  f"unmatched_failure {s['unmatched_failure']!r}")
    else:
        check(host.returncode == 0, f"host exit code {host.returncode}")
        check(s["ok"] is True,
              f"host verdict: {s['problems']} {s['shortfall']}")
    check(expecting > 0 and s["answered"] == expecting - spoiled,
          f"{s['answered']} of {expecting} calls answered, {spoiled} spoiled")
    check(s["calls"] == expecting and s["oneway_sends"] == oneway,
          f"calls {s['calls']}, one-way sends {s['oneway_sends']}")
    check(s["timed_out"] == spoiled, f"{s['timed_out']} calls timed out")
    check(s["wrong_answers"] == 0, f"{s['wrong_answers']} wrong answers")
    check(s["unmatched_answers"] == spoiled + answered_oneway,
          f"{s['unmatched_answers']} answers matched no call")
    check(s["late_answers_released"] == 0,
          f"{s['late_answers_released']} late answers")
    check(s["messages_alive"] == 0 and s["double_releases"] == 0,
          "message books do not balance")
    check_message_books(s, check)
    check(s["oneway_undelivered"] == 0,
          f"{s['oneway_undelivered']} one-way sends not delivered")
    if args.identities is not None:
        check(v["identities"] == args.identities,
              f"the service saw {v['identities']} identities, expected "
              f"{args.identities}")
        check(s["transport"]["registrations"] == 1 and
              v["registrations"] == 1,
              "one registration, on one of the connections")
    check(service.returncode == 0, f"service exit code {service.returncode}")
    check(v["registrations"] == 1, f"{v['registrations']} registrations")
    check(v["sync"] == modes["sync"]["calls"] and
          v["async"] == modes["async"]["calls"] and
          v["oneway"] == oneway,
          f"the service saw {v}, the host sent "
          f"{ {k: m.get('calls', m.get('sends')) for k, m in modes.items()} }")
    check(v["answers"] == expecting + answered_oneway,
          f"the service answered {v['answers']}")
    check(v["refused"] == {} and v["not_two_parts"] == 0 and v["other"] == 0,
          f"the service refused frames: {v}")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("host summary:", json.dumps(s, indent=1))
        print("host stderr:", host.stderr)
        print("service:", service_out, service_err)
        return 1
    print(f"{s['answered']} of {expecting} calls answered, "
          f"{oneway} one-way sends consumed, in "
          f"{seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
