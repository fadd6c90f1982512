"""What the end-to-end runs share (tests/transport_e2e, tests/nats_e2e,
tests/python_service): child processes and their lines, the service
process and its summary, the wire codec (examples/kvx_wire.py, the one the
example services use), the books of a service's summary, and the check
that a program refuses to run.

A run puts this folder on sys.path; importing this module sets
sys.dont_write_bytecode, so that nothing compiled is left in the source
tree.
"""
import sys

sys.dont_write_bytecode = True

import json  # noqa: E402
import os  # noqa: E402
import queue  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import kvx_wire as wire  # noqa: E402  (examples/kvx_wire.py)
from host_books import check_message_books  # noqa: E402,F401


class Failure(Exception):
    pass


# ------------------------------------------------------------ processes

class Proc:
    """A child process whose output lines are collected by reader threads."""

    def __init__(self, name, command, env=None):
        self.name = name
        self.command = command
        self.p = subprocess.Popen(command, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
        self.lines = {"stdout": queue.Queue(), "stderr": queue.Queue()}
        self.seen = {"stdout": [], "stderr": []}
        for stream in ("stdout", "stderr"):
            threading.Thread(target=self._read, args=(stream,),
                             daemon=True).start()

    def _read(self, stream):
        for line in getattr(self.p, stream):
            self.lines[stream].put((time.monotonic(), line.rstrip("\n")))
        self.lines[stream].put((time.monotonic(), None))

    def wait_line(self, stream, pattern, deadline):
        """The first match of `pattern` on a new line of `stream`."""
        rx = re.compile(pattern)
        self.last_time = None
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{self.name}: no line matching {pattern!r} on "
                              f"{stream} in time; saw {self.seen[stream][-5:]}")
            try:
                stamp, line = self.lines[stream].get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"{self.name} ended (exit {self.p.wait()}) "
                              f"before printing {pattern!r} on {stream}; "
                              f"saw {self.seen[stream][-5:]}")
            self.seen[stream].append(line)
            m = rx.search(line)
            if m:
                self.last_time = stamp  # when the line was read
                return m

    def finish(self, deadline):
        """Exit code and the remaining output, once the process ended."""
        try:
            code = self.p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} did not end in time")
        out = {}
        for stream in ("stdout", "stderr"):
            while True:
                _, line = self.lines[stream].get(timeout=5)
                if line is None:
                    break
                self.seen[stream].append(line)
            out[stream] = self.seen[stream]
        return code, out

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


class Failure(Exception):
    pass


def last_json(lines):
    for line in reversed(lines):
        if line.startswith("{"):
            return json.loads(line)
    raise Failure("no JSON summary among: " + " | ".join(lines[-5:]))


def last_json(lines):
    for line in reversed(lines):
        if line.startswith("{"):
            return json.loads(line)
    raise Failure("no JSON summary among: " + " | ".join(lines[-5:]))


def stop_service(p, deadline):
    """SIGTERM to a service run as a Proc; its exit code and JSON summary
    (the last JSON line of its standard output)."""
    p.p.send_signal(signal.SIGTERM)
    code, out = p.finish(deadline)
    return code, last_json(out["stdout"])


class Service:
    """commagent-service with --json, its lines read as they come."""

    def __init__(self, binary, args, stdout=subprocess.PIPE):
        self.p = subprocess.Popen([binary, "--json"] + args, stdout=stdout,
                                  stderr=subprocess.PIPE)
        self.err = b""
        self.endpoint = None

    def wait_listening(self, deadline):
        while b"listening on" not in self.err:
            left = deadline - time.monotonic()
            if left <= 0 or self.p.poll() is not None:
                raise Failure("service did not start: " +
                              self.err.decode(errors="replace"))
            ready, _, _ = select.select([self.p.stderr], [], [], left)
            if ready:
                chunk = os.read(self.p.stderr.fileno(), 65536)
                if not chunk:
                    continue
                self.err += chunk
        line = [l for l in self.err.split(b"\n") if b"listening on" in l][0]
        self.endpoint = line.split(b"listening on ")[1].split()[0].decode()
        return self.endpoint

    def stop(self, deadline):
        """SIGTERM; exit code, the JSON summary (or None), standard error."""
        self.p.send_signal(signal.SIGTERM)
        try:
            out, err = self.p.communicate(
                timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.p.kill()
            raise Failure("service did not stop in time")
        self.err += err
        summary = None
        if out:
            lines = out.decode(errors="replace").strip().split("\n")
            if len(lines) != 1:
                raise Failure(f"standard output holds more than the JSON: "
                              f"{lines[:3]}")
            summary = json.loads(lines[0])
        return self.p.returncode, summary, self.err.decode(errors="replace")

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


# ------------------------------------------------------------ the wire

def frame(items):
    """A wire frame (docs/wire.md, version 1), items in the order given.

    items: [(tag, {index: int}, {index: bytes})]"""
    message = wire.Message()
    for tag, ints, texts in items:
        message.items[tag] = (dict(ints), dict(texts))
    return wire.encode(message)


# ------------------------------------------------------------ the books

def check_service_books(summary, code, check, who="service"):
    """check(ok, what) for a commagent-service run's end: exit 0, its
    summary ok, no message alive, none released twice."""
    check(code == 0 and summary is not None and summary.get("ok") is True and
          summary.get("messages_alive") == 0 and
          summary.get("double_releases") == 0,
          f"{who} books: exit {code}, {summary}")


# ------------------------------------------------------------ refusals

def check_refused(what, cmd, code, patterns, check, within_s=3,
                  streams=("stderr",), strip_urls=False, preexec=None):
    """Runs `cmd`: it must end within `within_s` with exit `code` and, for
    each regular expression of `patterns`, a line of `streams` matching it
    (URLs left out of the match when `strip_urls`: "tls://" names no
    reason). Returns (exit code, the first line matching the first pattern
    or the last lines, seconds taken); (None, "", seconds) when it did not
    end in time."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True,
                           timeout=within_s, preexec_fn=preexec)
    except subprocess.TimeoutExpired:
        check(False, f"{what}: still running after {within_s} s")
        return None, "", time.monotonic() - t0
    took = time.monotonic() - t0
    lines = [line for stream in streams
             for line in getattr(r, stream).splitlines()]

    def matching(pattern):
        return [line for line in lines
                if re.search(pattern, re.sub(r"\w+://\S+", "", line)
                             if strip_urls else line, re.I if strip_urls
                             else 0)]
    missing = [p for p in patterns if not matching(p)]
    check(r.returncode == code and not missing,
          f"{what}: exit {r.returncode} (want {code}), missing {missing}: "
          f"{lines[-4:]!r}")
    said = matching(patterns[0]) if patterns else []
    return r.returncode, (said[0] if said else " | ".join(lines[-2:])), took
