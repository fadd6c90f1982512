#!/usr/bin/env python3
"""Runs commagent-host with --json and checks its accounting.

Usage: check_run.py [--expect PATH=VALUE ...] -- COMMAND...
PATH is a dotted key into the JSON summary (modes.oneway.sends); VALUE is
compared as JSON.
"""
import os
import sys

# The shared module leaves no compiled file in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "support"))

import json  # noqa: E402
import subprocess  # noqa: E402

from host_books import check_message_books  # noqa: E402


def main():
    args = sys.argv[1:]
    split = args.index("--")
    expects = [v for k, v in zip(args[:split:2], args[1:split:2])
               if k == "--expect"]
    command = args[split + 1:]
    run = subprocess.run(command + ["--json"], capture_output=True, text=True,
                         timeout=60)
    failures = []
    if run.returncode != 0:
        failures.append(f"exit code {run.returncode}, expected 0")
    try:
        s = json.loads(run.stdout)
    except json.JSONDecodeError as e:
        print(f"standard output is not one JSON object ({e}):\n{run.stdout}"
              f"\nstderr:\n{run.stderr}")
        return 1

    def check(ok, what):
        if not ok:
            failures.append(what)

    modes, stage = s["modes"], s["stage"]
    check_message_books(s, check)
    # The stage answers each request at most once, with its own ids.
    check(s["unmatched_answers"] == 0,
          f"unmatched_answers {s['unmatched_answers']}")
    check(s["ok"] is True and s["problems"] == [], f"problems {s['problems']}")
    for name in ("sync", "async"):
        m = modes[name]
        check(m["answered"] + m["timed_out"] + m["send_failed"] + m["wrong"]
              == m["calls"],
              f"{name}: calls do not add up")
    # Dropped and late requests can only end in a timeout, and every late
    # answer must have been disposed of by the agent.
    check(stage["dropped"] + stage["late"] <= s["timed_out"],
          "fewer timeouts than dropped and late requests")
    check(s["late_answers_released"] >= stage["late"],
          "late answers not released by the agent")
    check(stage["registrations"] == 1, "no single registration")
    check(s["functions"] == [{"function_id": "0",
                              "function_name": "GetFuncList"}],
          f"function list {s['functions']}")
    for item in expects:
        path, value = item.split("=", 1)
        node = s
        for key in path.split("."):
            node = node[key]
        check(node == json.loads(value), f"{path} is {node!r}, expected {value}")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("summary:", json.dumps(s, indent=1))
        print("stderr:", run.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
