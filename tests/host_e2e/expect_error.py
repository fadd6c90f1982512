#!/usr/bin/env python3
"""Runs a command that must fail with exit code 2 and one error line.

Usage: expect_error.py [--fifo PATH] PHRASE -- COMMAND...
The error line on standard error must contain PHRASE; standard output must
be empty. --fifo makes a FIFO at PATH first (and removes it after), for a
command that must refuse it rather than wait for a writer.
"""
import os
import subprocess
import sys


def main():
    split = sys.argv.index("--")
    options, command = sys.argv[1:split], sys.argv[split + 1:]
    fifo = None
    if options[0] == "--fifo":
        fifo, options = options[1], options[2:]
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
    phrase = options[0]
    try:
        run = subprocess.run(command, capture_output=True, text=True,
                             timeout=30)
    finally:
        if fifo:
            os.remove(fifo)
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
