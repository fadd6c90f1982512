#!/usr/bin/env python3
"""Runs a command that must fail with exit code 2 and one error line.

Usage: expect_error.py PHRASE -- COMMAND...
The error line on standard error must contain PHRASE; standard output must
be empty.
"""
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    phrase, command = sys.argv[1], sys.argv[split + 1:]
    run = subprocess.run(command, capture_output=True, text=True, timeout=30)
    lines = run.stderr.splitlines()
    failures = []
    if run.returncode != 2:
        failures.append(f"exit code {run.returncode}, expected 2")
    if len(lines) != 1:
        failures.append(f"{len(lines)} lines on standard error, expected 1")
    if phrase not in run.stderr:
        failures.append(f"standard error lacks {phrase!r}")
    if run.stdout:
        failures.append("standard output is not empty")
    if failures:
        print("FAILED: " + "; ".join(failures))
        print("stdout:", run.stdout)
        print("stderr:", run.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
