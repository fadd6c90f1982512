#!/usr/bin/env python3
"""Runs commagent-host against examples/python_service.py on loopback TCP.

Passes when the host exits 0 and every call that expects an answer got its
own answer: none timed out, none wrong, no answer matching no call; and the
service saw one registration and every request the host sent, and answered
exactly the synchronous and asynchronous ones.

With --spoiler SCRIPT the service runs under SCRIPT, which spoils the packet
id of every fifth answer: then the host must count exactly those answers as
matching no call (not as late ones), their calls as timed out, and end with
exit code 5 because the answered share is below its threshold.
"""
import argparse
import json
import re
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    for name in ("python", "service", "host", "config"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--spoiler")
    args = parser.parse_args()

    command = [args.python, args.service]
    if args.spoiler:
        command = [args.python, args.spoiler, args.service]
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
             "--json", "--no-progress"],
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
    spoiled = 0
    if args.spoiler:
        found = re.search(r"spoiled: (\d+)", service_err)
        spoiled = int(found.group(1)) if found else -1
        check(spoiled > 0, f"the spoiler reported {spoiled} answers")
        check(host.returncode == 5, f"host exit code {host.returncode}, "
                                    "expected 5 (answered share too small)")
        check(s["ok"] is False and s["problems"] == [] and
              s["below_threshold"] is True,
              f"host verdict: {s['problems']} {s['shortfall']}")
    else:
        check(host.returncode == 0, f"host exit code {host.returncode}")
        check(s["ok"] is True,
              f"host verdict: {s['problems']} {s['shortfall']}")
    check(expecting > 0 and s["answered"] == expecting - spoiled,
          f"{s['answered']} of {expecting} calls answered, {spoiled} spoiled")
    check(s["timed_out"] == spoiled, f"{s['timed_out']} calls timed out")
    check(s["wrong_answers"] == 0, f"{s['wrong_answers']} wrong answers")
    check(s["unmatched_answers"] == spoiled,
          f"{s['unmatched_answers']} answers matched no call")
    check(s["late_answers_released"] == 0,
          f"{s['late_answers_released']} late answers")
    check(s["messages_alive"] == 0 and s["double_releases"] == 0,
          "message books do not balance")
    check(s["oneway_undelivered"] == 0,
          f"{s['oneway_undelivered']} one-way sends not delivered")
    check(service.returncode == 0, f"service exit code {service.returncode}")
    check(v["registrations"] == 1, f"{v['registrations']} registrations")
    check(v["sync"] == modes["sync"]["calls"] and
          v["async"] == modes["async"]["calls"] and
          v["oneway"] == modes["oneway"]["sends"],
          f"the service saw {v}, the host sent "
          f"{ {k: m.get('calls', m.get('sends')) for k, m in modes.items()} }")
    check(v["answers"] == expecting, f"the service answered {v['answers']}")
    check(v["refused"] == {} and v["not_two_parts"] == 0 and v["other"] == 0,
          f"the service refused frames: {v}")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("host summary:", json.dumps(s, indent=1))
        print("host stderr:", host.stderr)
        print("service:", service_out, service_err)
        return 1
    print(f"{s['answered']} of {expecting} calls answered, "
          f"{modes['oneway']['sends']} one-way sends consumed, in "
          f"{seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
