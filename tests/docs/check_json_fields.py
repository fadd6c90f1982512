#!/usr/bin/env python3
"""Checks the README's tables of the --json fields against the programs.

Runs commagent-host in-process, commagent-service with --json and the host
over the transport to it, and compares the top-level fields of each JSON
object with the table after "<!-- json-fields: PROGRAM -->" in README.md:
a field the output has and the table lacks, or the table has and no output
has, fails by name. The host's table covers both of its runs (`stage` is
only in-process, `transport` only over the transport).

Usage: check_json_fields.py README HOST SERVICE HOST_CONFIG
"""
import json
import re
import signal
import subprocess
import sys


def table_fields(readme, program):
    marker = f"<!-- json-fields: {program} -->"
    if marker not in readme:
        return None
    fields = []
    for line in readme.split(marker, 1)[1].lstrip("\n").splitlines():
        if not line.startswith("|"):
            break
        first = line.split("|")[1]
        fields += re.findall(r"`([a-z_0-9]+)`", first)
    return fields


def compare(program, documented, seen, failures):
    if documented is None:
        failures.append(f"README has no table of {program}'s JSON fields")
        return
    for name in sorted(set(seen) - set(documented)):
        failures.append(f"{program}: field `{name}` is in the output but not "
                        "in the README's table")
    for name in sorted(set(documented) - set(seen)):
        failures.append(f"{program}: field `{name}` is in the README's table "
                        "but not in the output")
    dup = sorted({n for n in documented if documented.count(n) > 1})
    if dup:
        failures.append(f"{program}: the table lists {dup} twice")


def run_json(command, timeout=60):
    run = subprocess.run(command, capture_output=True, text=True,
                         timeout=timeout)
    try:
        return json.loads(run.stdout)
    except json.JSONDecodeError:
        raise SystemExit(f"no JSON from {command}: exit {run.returncode}, "
                         f"{run.stderr[-500:]}")


def main():
    readme_path, host, service, config = sys.argv[1:5]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    small = ["--threads", "2", "--calls", "200", "--no-progress", "--json"]
    in_process = run_json([host, "--config", config, "--in-process"] + small)

    # Keyless tcp on loopback needs --insecure; its warning comes first.
    svc = subprocess.Popen([service, "--insecure", "--endpoint",
                            "tcp://127.0.0.1:*", "--json"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    try:
        seen = []
        found = None
        while found is None and len(seen) < 5:
            line = svc.stderr.readline()
            if not line:
                break
            seen.append(line)
            found = re.search(r"listening on (tcp://\S+)", line)
        if not found:
            raise SystemExit(f"the service did not start: {seen!r}")
        over = run_json([host, "--config", config, "--endpoint",
                         found.group(1)] + small)
        svc.send_signal(signal.SIGTERM)
        out, _ = svc.communicate(timeout=30)
    finally:
        if svc.poll() is None:
            svc.kill()
            svc.communicate()
    service_json = json.loads(out.strip().splitlines()[-1])

    failures = []
    if in_process.get("pipe") != "in-process" or \
            over.get("pipe") != "transport":
        failures.append("the host's two runs did not use both pipes")
    host_seen = list(dict.fromkeys(list(in_process) + list(over)))
    compare("commagent-host", table_fields(readme, "commagent-host"),
            host_seen, failures)
    compare("commagent-service", table_fields(readme, "commagent-service"),
            list(service_json), failures)
    for f in failures:
        print(f)
    if not failures:
        print(f"{len(host_seen)} host fields and {len(service_json)} service "
              "fields, each in its table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
