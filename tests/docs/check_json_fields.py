#!/usr/bin/env python3
"""Checks the README's tables of the --json fields against the programs.

Runs commagent-host in-process, commagent-service with --json and the host
over the transport to it, and compares the top-level fields of each JSON
object with the table after "<!-- json-fields: PROGRAM -->" in README.md:
a field the output has and the table lacks, or the table has and no output
has, fails by name. The host's table covers both of its runs (`stage` is
only in-process, `transport` only over the transport).

On a NATS bus the service's summary has other fields, in the table
"commagent-service --nats"; the host's are the same as on ZeroMQ. For that
run the test starts its own nats-server on a free loopback port, the
service on it, the host over it, and stops the server whatever happens.

Usage: check_json_fields.py README HOST SERVICE HOST_CONFIG NATS_CONFIG
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
NATS_SERVICE = "json-fields"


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


def free_port():
    """A loopback TCP port nobody listens on now (bound to 0, released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nats_server():
    """nats-server on a free loopback port, once it takes connections."""
    if not os.path.exists(NATS_SERVER):
        raise SystemExit("nats-server is not installed (scripts/install-deps "
                         "installs it)")
    port = free_port()
    proc = subprocess.Popen([NATS_SERVER, "-a", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"nats-server on port {port} exited with "
                             f"{proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc, f"nats://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    stop(proc)
    raise SystemExit(f"nats-server on port {port} took no connection in 10 s")


def stop(proc):
    """Ends `proc` (SIGTERM, then SIGKILL after 10 s) and reaps it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def serve_and_call(service_cmd, ready, host_cmd):
    """Starts the service, waits for the stderr line matching `ready`, runs
    host_cmd(match) for its JSON, stops the service with SIGTERM and answers
    (the host's JSON, the service's JSON)."""
    svc = subprocess.Popen(service_cmd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        found = None
        while found is None and len(seen) < 5:
            line = svc.stderr.readline()
            if not line:
                break
            seen.append(line)
            found = re.search(ready, line)
        if not found:
            raise SystemExit(f"{service_cmd} did not start: {seen!r}")
        host_json = run_json(host_cmd(found))
        svc.send_signal(signal.SIGTERM)
        out, _ = svc.communicate(timeout=30)
    finally:
        if svc.poll() is None:
            svc.kill()
            svc.communicate()
    lines = out.strip().splitlines()
    try:
        return host_json, json.loads(lines[-1])
    except (IndexError, json.JSONDecodeError):
        raise SystemExit(f"no JSON from {service_cmd}: exit "
                         f"{svc.returncode}, {out[-500:]!r}")


def main():
    readme_path, host, service, config, nats_config = sys.argv[1:6]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    small = ["--threads", "2", "--calls", "200", "--no-progress", "--json"]
    in_process = run_json([host, "--config", config, "--in-process"] + small)

    # Keyless tcp on loopback needs --insecure; its warning comes first.
    over, service_json = serve_and_call(
        [service, "--insecure", "--endpoint", "tcp://127.0.0.1:*", "--json"],
        r"listening on (tcp://\S+)",
        lambda found: [host, "--config", config, "--endpoint",
                       found.group(1)] + small)

    server, url = start_nats_server()
    try:
        over_nats, nats_json = serve_and_call(
            [service, "--nats", url, "--service", NATS_SERVICE, "--json",
             "--insecure"],
            r"^ready: serving ",
            lambda found: [host, "--config", nats_config, "--nats", url, "--insecure",
                           "--service", NATS_SERVICE] + small)
    finally:
        stop(server)

    failures = []
    if in_process.get("pipe") != "in-process" or \
            over.get("pipe") != "transport" or \
            over_nats.get("pipe") != "transport":
        failures.append("the host's three runs did not use both pipes")
    if nats_json.get("kind") != "nats" or not nats_json.get("requests"):
        failures.append("the NATS service's summary is not of a run that "
                        f"served requests: {nats_json!r}")
    host_table = table_fields(readme, "commagent-host")
    host_seen = list(dict.fromkeys(list(in_process) + list(over)))
    compare("commagent-host", host_table, host_seen, failures)
    # The host's fields do not depend on the transport under them.
    compare("commagent-host over NATS",
            None if host_table is None
            else [n for n in host_table if n != "stage"],
            list(over_nats), failures)
    compare("commagent-service", table_fields(readme, "commagent-service"),
            list(service_json), failures)
    compare("commagent-service --nats",
            table_fields(readme, "commagent-service --nats"),
            list(nats_json), failures)
    for f in failures:
        print(f)
    if not failures:
        print(f"{len(host_seen)} host fields (the same {len(over_nats)} over "
              f"NATS but `stage`), {len(service_json)} service fields and "
              f"{len(nats_json)} NATS service fields, each in its table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
