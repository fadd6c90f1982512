#!/usr/bin/env python3
"""Checks that the code snippets of a Markdown file are copies of the code.

A snippet is a fenced code block right after a line

    <!-- snippet: PATH NAME -->

and must equal, line for line, the region of PATH (relative to the
repository) between two lines that hold only the marker "[NAME]" after a
comment sign ("// [NAME]" or "# [NAME]"), with the region's common
indentation removed. Every marker named in the file must exist.

Usage: check_snippets.py REPOSITORY FILE.md...
"""
import re
import sys
import textwrap

SNIPPET = re.compile(r"^<!-- snippet: (\S+) (\S+) -->$")


def region(path, name):
    lines = open(path, encoding="utf-8").read().splitlines()
    marker = re.compile(r"^\s*(//|#)\s*\[" + re.escape(name) + r"\]\s*$")
    at = [i for i, line in enumerate(lines) if marker.match(line)]
    if len(at) != 2:
        return None
    return textwrap.dedent("\n".join(lines[at[0] + 1:at[1]])).splitlines()


def main():
    root, files = sys.argv[1], sys.argv[2:]
    failures, count = [], 0
    for md in files:
        lines = open(md, encoding="utf-8").read().splitlines()
        for i, line in enumerate(lines):
            found = SNIPPET.match(line.strip())
            if not found:
                continue
            count += 1
            path, name = found.groups()
            where = f"{md}:{i + 1}"
            if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
                failures.append(f"{where}: no code block after the marker")
                continue
            end = next((j for j in range(i + 2, len(lines))
                        if lines[j].startswith("```")), None)
            if end is None:
                failures.append(f"{where}: the code block does not end")
                continue
            block = lines[i + 2:end]
            code = region(f"{root}/{path}", name)
            if code is None:
                failures.append(f"{where}: {path} has no region [{name}]")
            elif block != code:
                failures.append(f"{where}: differs from {path} [{name}]")
    if count == 0:
        failures.append("no snippet markers found")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
