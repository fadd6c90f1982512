#!/usr/bin/env python3
"""Checks that docs/wire.md gives the field numbers of message_fields.h.

Every table row of the page that names constants of the header
("| 11 | 0 | integer | `TAG_PACKET_ID`, `IDX_PACKET_ID` | ...") must give
their values in its first two columns, and every "N ... (`NAME`)" for a call
mode must match the header. At least one of each must be found.

Usage: check_wire_fields.py HEADER WIRE.md
"""
import re
import sys


def main():
    header, page = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
    values = {name: int(value) for name, value in
              re.findall(r"constexpr int32_t (\w+) = (-?\d+);", header)}
    failures, rows, modes = [], 0, 0
    for line in page.splitlines():
        row = re.match(r"^\| (\d+) \| (\d+) \| \w+ \| `(\w+)`, `(\w+)` \|", line)
        if row:
            rows += 1
            tag, index, tag_name, index_name = row.groups()
            for number, name in ((tag, tag_name), (index, index_name)):
                if values.get(name) != int(number):
                    failures.append(f"{line[:60]}...: {name} is "
                                    f"{values.get(name)} in the header")
    for number, name in re.findall(r"(\d+) [\w-]+ \(`(CALL_\w+)`\)", page):
        modes += 1
        if values.get(name) != int(number):
            failures.append(f"call mode {name}: page {number}, header "
                            f"{values.get(name)}")
    if rows < 8 or modes < 3:
        failures.append(f"found {rows} field rows and {modes} call modes; "
                        "expected at least 8 and 3")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
