#!/usr/bin/python3
"""Gathers the rows the partition lab's cases wrote (DIR/*/row.json) into
one Markdown table on standard output. Usage: table.py DIR"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_lab import TABLE_HEAD, table_line  # noqa: E402


def main():
    root = sys.argv[1]
    rows = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name, "row.json")
        if os.path.isfile(path):
            with open(path) as f:
                rows.append(json.load(f))
    if not rows:
        print("no rows: no case of the lab has run", file=sys.stderr)
        return 1
    print(TABLE_HEAD)
    print("|" + "---|" * (TABLE_HEAD.count("|") - 1))
    for row in rows:
        print(table_line(row))
    first = rows[0]
    times = sorted({(r.get("noticed_by", "?"), r["detect_ms"]) for r in rows})
    print(f"\nmargin {first['margin_ms']:.0f} ms; detection time "
          + ", ".join(f"{who} {ms:.0f} ms" for who, ms in times) + "; "
          f"program settings: {' '.join(first.get('settings', [])) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
