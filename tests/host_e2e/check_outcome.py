#!/usr/bin/env python3
"""Runs commagent-host with --json and checks its exit code and outputs.

Usage: check_outcome.py --exit N [--stderr REGEX] [--expect PATH=VALUE ...]
                        -- COMMAND...
Standard output must be exactly one JSON object; REGEX must match a line of
standard error; PATH is a dotted key into the JSON, VALUE compared as JSON.
"""
import argparse
import json
import re
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--exit", type=int, required=True)
    parser.add_argument("--stderr")
    parser.add_argument("--expect", action="append", default=[])
    args = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    run = subprocess.run(command + ["--json"], capture_output=True, text=True,
                         timeout=60)
    failures = []
    if run.returncode != args.exit:
        failures.append(f"exit code {run.returncode}, expected {args.exit}")
    try:
        s = json.loads(run.stdout)
    except json.JSONDecodeError as e:
        s = None
        failures.append(f"standard output is not one JSON object ({e})")
    if args.stderr and not re.search(args.stderr, run.stderr, re.M):
        failures.append(f"standard error has no line matching {args.stderr!r}")
    for item in args.expect if s is not None else []:
        path, value = item.split("=", 1)
        node = s
        for key in path.split("."):
            node = node[key]
        if node != json.loads(value):
            failures.append(f"{path} is {node!r}, expected {value}")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("stdout:", run.stdout)
        print("stderr:", run.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
