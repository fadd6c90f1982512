#!/usr/bin/env python3
"""Every mistake of the command line or the configuration ends either
program at once with exit code 2 and one line naming the option and the
form it expects, before anything is opened: no plug-in loaded, no socket,
nothing on standard output.

Usage: command_line_mistakes.py HOST SERVICE CONFIG WORKDIR
CONFIG is a valid host file with a <transport> element (the endpoint of
each case is what is wrong). Key pairs are made in WORKDIR with
`commagent-service keygen`. Each case's command and its error line are
printed, so a run with ctest -V shows them verbatim.
"""
import os
import shutil
import subprocess
import sys


def main():
    host, service, config, workdir = sys.argv[1:5]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    keys = {}
    for side in ("service", "host"):
        base = os.path.join(workdir, side)
        subprocess.run([service, "keygen", base], check=True,
                       capture_output=True, timeout=10)
        keys[side + ".key"] = base + ".key"
        keys[side + ".key_secret"] = base + ".key_secret"
    # A public certificate readable by all (as keygen writes it), one of
    # mode 0600, and a secret key others may read.
    public_600 = os.path.join(workdir, "host-600.key")
    shutil.copy(keys["host.key"], public_600)
    os.chmod(public_600, 0o600)
    readable_secret = os.path.join(workdir, "readable.key_secret")
    shutil.copy(keys["host.key_secret"], readable_secret)
    os.chmod(readable_secret, 0o644)
    # The endpoint given in the file rather than as an option.
    with open(config, encoding="utf-8") as f:
        text = f.read()
    bad_file = os.path.join(workdir, "bad_endpoint.xml")
    with open(bad_file, "w", encoding="utf-8") as f:
        f.write(text.replace("<transport ", '<transport endpoint="localhost:5555" ', 1))

    ipc = "ipc://" + os.path.join(workdir, "never.ipc")
    k = keys
    connect_form = "tcp://HOST:PORT or ipc://PATH"
    listen_form = "tcp://ADDRESS:PORT (PORT may be *) or ipc://PATH"
    no_secret = "no secret-key line (is this the public certificate?)"
    H = [host, "--config", config, "--no-progress"]
    S = [service, "--config", config]
    cases = [
        # (what, command, phrases the line must hold)
        ("host: an endpoint without a scheme",
         H + ["--endpoint", "127.0.0.1:5555"],
         ["--endpoint must be " + connect_form,
          "it has no tcp:// or ipc:// scheme", '"127.0.0.1:5555"']),
        ("host: a tcp endpoint without a port",
         H + ["--endpoint", "tcp://127.0.0.1"],
         ["--endpoint must be " + connect_form, "it has no :PORT"]),
        ("host: a port out of range",
         H + ["--endpoint", "tcp://127.0.0.1:70000"],
         ["--endpoint must be", 'the port "70000" is not a number from 1 '
          "to 65535"]),
        ("host: one bad endpoint of a list",
         H + ["--endpoint", "tcp://127.0.0.1:5555, ipc://"],
         ["--endpoint must be", "ipc:// has no path"]),
        ("host: a bad endpoint in the file",
         [host, "--config", bad_file, "--no-progress"],
         ['bad_endpoint.xml: attribute "endpoint" of <transport> must be ' +
          connect_form, "it has no tcp:// or ipc:// scheme"]),
        ("host: a secret key without the service key",
         H + ["--endpoint", ipc, "--secret-key", k["host.key_secret"]],
         ["--secret-key is given without --service-key",
          "BASE.key_secret", "BASE.key"]),
        ("host: the service key without a secret key",
         H + ["--endpoint", ipc, "--service-key", k["service.key"]],
         ["--service-key is given without --secret-key"]),
        ("host: a public certificate (mode 0644) as the secret key",
         H + ["--endpoint", ipc, "--secret-key", k["host.key"],
              "--service-key", k["service.key"]],
         ["--secret-key must be this host's secret certificate", no_secret]),
        ("host: a public certificate (mode 0600) as the secret key",
         H + ["--endpoint", ipc, "--secret-key", public_600,
              "--service-key", k["service.key"]],
         ["--secret-key must be this host's secret certificate", no_secret]),
        ("host: a secret key others may read",
         H + ["--endpoint", ipc, "--secret-key", readable_secret,
              "--service-key", k["service.key"]],
         ["--secret-key must be", "has mode 0644", "chmod 600"]),
        ("host: a service key file that is missing",
         H + ["--endpoint", ipc, "--secret-key", k["host.key_secret"],
              "--service-key", os.path.join(workdir, "missing.key")],
         ["--service-key must be the service's public certificate",
          "missing.key"]),
        ("service: an endpoint without a scheme",
         S + ["--endpoint", "127.0.0.1:5555"],
         ["--endpoint must be " + listen_form,
          "it has no tcp:// or ipc:// scheme"]),
        ("service: a port that is not a number",
         S + ["--endpoint", "tcp://127.0.0.1:http"],
         ["--endpoint must be " + listen_form, 'the port "http"']),
        ("service: a secret key without the hosts' keys",
         S + ["--endpoint", ipc, "--secret-key", k["service.key_secret"]],
         ["--secret-key is given without --admit-keys"]),
        ("service: the hosts' keys without a secret key",
         S + ["--endpoint", ipc, "--admit-keys", k["host.key"]],
         ["--admit-keys is given without --secret-key"]),
        ("service: a public certificate (mode 0644) as the secret key",
         S + ["--endpoint", ipc, "--secret-key", k["service.key"],
              "--admit-keys", k["host.key"]],
         ["--secret-key must be the service's secret certificate",
          no_secret]),
    ]
    failures = []
    for what, command, phrases in cases:
        run = subprocess.run(command, capture_output=True, text=True,
                             timeout=20)
        lines = run.stderr.splitlines()
        print(f"{what}: exit {run.returncode}")
        for line in lines:
            print("    " + line)
        wrong = []
        if run.returncode != 2:
            wrong.append(f"exit code {run.returncode}, expected 2")
        if len(lines) != 1:
            wrong.append(f"{len(lines)} lines on standard error, expected 1 "
                         "(nothing opened)")
        wrong += [f"no {p!r}" for p in phrases if p not in run.stderr]
        if "has mode" in run.stderr and no_secret in " ".join(phrases):
            wrong.append("a mode complaint about a file with no secret key")
        if run.stdout:
            wrong.append(f"standard output: {run.stdout[:200]!r}")
        if os.path.exists(ipc[len("ipc://"):]):
            wrong.append("the ipc socket was made")
        if wrong:
            failures.append(f"{what}: " + "; ".join(wrong))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
