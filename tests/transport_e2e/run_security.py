#!/usr/bin/python3
"""commagent-service and commagent-host against hostile peers, on loopback.

Usage: run_security.py SCENARIO HOST SERVICE CONFIG WORKDIR
SCENARIO is one of:
  keys          CURVE: an admitted host is served; a host whose key is not
                admitted is refused; a host expecting another service key
                refuses the service; keys written by pyzmq's own tool work.
  insecure      listening on tcp without CURVE is refused (loopback too).
  memory        a multipart flood from strangers (CURVE), then admitted
                peers that send and never read, and ones that trickle and
                never read, and ones that fill the rest of the total with
                small requests, with the default budget: the service's peak
                RSS stays inside its budget, and a host beside them, while
                they go on, gets its calls answered.
  idle_flood    150 idle TCP connections do not starve an admitted host.
  escape        route texts with a fake line and terminal escapes are
                printed escaped.
  stdout        a closed standard output, and one nobody reads, neither
                kill the service nor cost the host its answers.
  ipc           an ipc path that is a regular file, or where a live service
                answers, is refused; the socket is 0600 in a 0700 directory
                made for it and is removed at exit.
  crowd_key     32 non-readers under one admitted key, joining 0.2 s apart,
                and a host with its own key beside them: >= 99% answered.
  crowd_keyless the same without keys on loopback (--insecure).
  key_paths     a FIFO, a device, an oversized file as a key or allow-list
                path: exit 2 at once; SIGTERM ends start-up at any moment.
  ipc_places    ipc directories others may change, and the abstract
                namespace, are refused with exit 2 unless asked for.
  closed_fds    descriptors 0-2 closed at start become /dev/null.
  descriptors   400 connections reopened as fast as they close do not keep
                a host out at the usual descriptor limit; at a hard limit
                of 128 the outcome is printed.
Keys are made at run time in WORKDIR. Every wait is bounded; child processes
are killed on the way out. Needs Debian's python3-zmq (/usr/bin/python3).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "support"))

import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import zmq  # noqa: E402
import zmq.auth  # noqa: E402

# The service process, the frame encoder, the books and refusal checks.
from e2e import (  # noqa: E402
    Failure, Service, check_refused, check_service_books, frame)

DEADLINE_S = 100
MiB = 1 << 20

# Message fields (include/commagent/message_fields.h).
TAG_PACKET_ID, IDX_PACKET_ID = 11, 0
TAG_CALL_MODE, IDX_CALL_MODE, CALL_SYNC = 61, 3, 1
TAG_ROUTE, IDX_ROUTE_SVRKEY, IDX_ROUTE_NAME = 100, 1, 2
TAG_PAYLOAD = 200


def request(packet_id, payload):
    """A synchronous request whose answer echoes `payload` (< 16 KiB)."""
    return frame([(TAG_PACKET_ID, {IDX_PACKET_ID: packet_id}, {}),
                  (TAG_CALL_MODE, {IDX_CALL_MODE: CALL_SYNC}, {}),
                  (TAG_PAYLOAD, {}, {0: payload[:16000], 1: payload[16000:32000],
                                     2: payload[32000:48000],
                                     3: payload[48000:64000]})])


def rss_kib(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Failure(f"no {field} for {pid}")


def run_host(host, config, endpoint, extra, deadline, calls=600):
    cmd = [host, "--config", config, "--endpoint", endpoint, "--json",
           "--no-progress", "--calls", str(calls)] + extra
    try:
        r = subprocess.run(cmd, capture_output=True, text=True,
                           timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise Failure("host did not end in time")
    summary = None
    for line in reversed(r.stdout.splitlines()):
        if line.startswith("{"):
            summary = json.loads(line)
            break
    return r.returncode, summary, r.stderr


def keygen(service, base):
    r = subprocess.run([service, "keygen", base], capture_output=True,
                       text=True, timeout=10)
    if r.returncode != 0:
        raise Failure("keygen failed: " + r.stderr)
    return base + ".key", base + ".key_secret"


class Keys:
    """A service key pair, an admitted host pair and a stranger pair; with
    `others`, that many more admitted pairs (self.others: (secret, public)
    paths), made by pyzmq's tool."""

    def __init__(self, service, workdir, others=0):
        d = os.path.join(workdir, "keys")
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        self.service_pub, self.service_sec = keygen(service, d + "/service")
        self.host_pub, self.host_sec = keygen(service, d + "/host")
        self.other_pub, self.other_sec = keygen(service, d + "/stranger")
        self.admit = os.path.join(workdir, "admitted")
        os.makedirs(self.admit, exist_ok=True)
        for f in os.listdir(self.admit):
            os.unlink(os.path.join(self.admit, f))
        with open(self.host_pub) as src, \
                open(os.path.join(self.admit, "host.key"), "w") as dst:
            dst.write(src.read())
        self.others = []
        for i in range(others):
            pub, sec = zmq.auth.create_certificates(d, f"other{i}")
            os.chmod(sec, 0o600)
            shutil.copy(pub, os.path.join(self.admit, f"other{i}.key"))
            self.others.append((sec, pub))

    def service_args(self):
        return ["--secret-key", self.service_sec, "--admit-keys", self.admit]

    def host_args(self, secret=None, service_pub=None):
        return ["--secret-key", secret or self.host_sec,
                "--service-key", service_pub or self.service_pub]

    @staticmethod
    def z85(path, name):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith(name):
                    return line.split("=", 1)[1].strip().strip('"').encode()
        raise Failure(f"no {name} in {path}")


def curve_dealer(ctx, keys, secret_path, public_path):
    s = ctx.socket(zmq.DEALER)
    s.setsockopt(zmq.LINGER, 0)
    s.curve_secretkey = Keys.z85(secret_path, "secret-key")
    s.curve_publickey = Keys.z85(public_path, "public-key")
    s.curve_serverkey = Keys.z85(keys.service_pub, "public-key")
    return s


def host_under_attack(cmd, attack, deadline):
    """Runs the host while `attack()` is called over and over; its exit
    code, standard output and standard error."""
    h = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    while h.poll() is None and time.monotonic() < deadline - 10:
        attack()
    try:
        out, err = h.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        h.kill()
        h.communicate()
        raise Failure("host did not end in time")
    return h.returncode, out, err


def check_within_twice_the_totals(summary, failures):
    """The service never held more than twice its totals in flight."""
    peak = summary["in_flight_peak"]
    if peak["bytes"] > 2 * TOTAL_BYTES or \
            peak["messages"] > 2 * TOTAL_MESSAGES:
        failures.append(f"in flight beyond twice the totals: {peak}")


def check_books(summary, code, failures, who="service"):
    check_service_books(summary, code, checker(failures), who)


def checker(failures):
    """check(ok, what): appends `what` to `failures` when not ok."""
    def check(ok, what):
        if not ok:
            failures.append(what)
    return check


# --------------------------------------------------------------------------

def run_keys(host, service, config, workdir, deadline):
    keys = Keys(service, workdir)
    failures = []
    svc = Service(service, ["--config", config, "--endpoint",
                            "tcp://127.0.0.1:*"] + keys.service_args())
    try:
        ep = svc.wait_listening(deadline)
        code, s, _ = run_host(host, config, ep, keys.host_args(), deadline)
        if code != 0 or s is None or s["answered"] == 0:
            failures.append(f"the admitted host was not served: exit {code}")
        # A host whose key is not on the allow-list.
        code, _, err = run_host(host, config, ep,
                                keys.host_args(secret=keys.other_sec) +
                                ["--connect-timeout-ms", "1500"], deadline)
        if code != 4 or "handshakes failed" not in err:
            failures.append(f"a host with a key not admitted: exit {code}, "
                            f"stderr {err[-300:]!r}")
        # A host that expects another service's key: the service does not
        # hold its secret, so the host refuses it.
        code, _, err = run_host(host, config, ep,
                                keys.host_args(service_pub=keys.other_pub) +
                                ["--connect-timeout-ms", "1500"], deadline)
        if code != 4 or "handshakes failed" not in err:
            failures.append(f"a host expecting another service key: exit "
                            f"{code}, stderr {err[-300:]!r}")
        # A plain (no CURVE) client gets nothing answered.
        ctx = zmq.Context()
        d = ctx.socket(zmq.DEALER)
        d.setsockopt(zmq.LINGER, 0)
        d.connect(ep)
        d.send(request(1, b"plain"))
        if d.poll(800):
            failures.append("a client without CURVE got an answer")
        d.close()
        ctx.term()
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
        if v is not None:
            if v["zap"]["refused"] < 1:
                failures.append(f"the ZAP handler refused no key: {v['zap']}")
            if v["zap"]["admitted"] < 1:
                failures.append("the ZAP handler admitted no key")
            if v["registrations"] != 1:
                failures.append(f"registrations {v['registrations']}: only "
                                "the admitted host may be heard")
    finally:
        svc.kill()

    # Certificates written by pyzmq's own tool (zmq.auth) are read too.
    d = os.path.join(workdir, "pyzmq-keys")
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        os.unlink(os.path.join(d, f))
    spub, ssec = zmq.auth.create_certificates(d, "svc")
    hpub, hsec = zmq.auth.create_certificates(d, "hst")
    for f in (ssec, hsec):
        os.chmod(f, 0o600)
    admit = os.path.join(workdir, "pyzmq-admitted")
    os.makedirs(admit, exist_ok=True)
    with open(hpub) as src, open(os.path.join(admit, "h.key"), "w") as dst:
        dst.write(src.read())
    svc = Service(service, ["--config", config, "--endpoint",
                            "tcp://127.0.0.1:*", "--secret-key", ssec,
                            "--admit-keys", admit])
    try:
        ep = svc.wait_listening(deadline)
        code, s, err = run_host(host, config, ep,
                                ["--secret-key", hsec, "--service-key", spub],
                                deadline, calls=200)
        if code != 0:
            failures.append(f"keys made by pyzmq: host exit {code}, "
                            f"{err[-300:]!r}")
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
    finally:
        svc.kill()

    # A secret key that others may read is refused.
    os.chmod(keys.service_sec, 0o644)
    r = subprocess.run([service, "--endpoint", "tcp://127.0.0.1:*"] +
                       keys.service_args(), capture_output=True, text=True,
                       timeout=10)
    if r.returncode != 2 or "chmod 600" not in r.stderr:
        failures.append(f"a readable secret key: exit {r.returncode}, "
                        f"{r.stderr!r}")
    return failures


def run_insecure(host, service, config, workdir, deadline):
    failures = []
    # Refused before anything is bound, so nothing listens beyond loopback.
    for ep in ("tcp://*:0", "tcp://0.0.0.0:0", "tcp://[::]:0",
               "tcp://127.0.0.1:0", "tcp://[::1]:0", "tcp://localhost:0"):
        r = subprocess.run([service, "--config", config, "--endpoint", ep],
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 2 or "without CURVE" not in r.stderr or \
                "--insecure" not in r.stderr:
            failures.append(f"{ep}: exit {r.returncode}, {r.stderr!r}")
    return failures


# The service's default budget (PeerBudgetLimits, reference_host/transport/
# peer_budget.h) and socket limit; the memory scenario runs with these.
PEER_BYTES = 8 * MiB
TOTAL_BYTES = 32 * MiB
TOTAL_MESSAGES = 2048
RECEIVE_HWM = 100
NON_READERS = 8  # four fast, two trickling, two filling with small ones
# The host's connections: its receiving DEALER and one per caller thread
# (workload threads in configs/transport.xml); each is a peer of its own.
HOST_CONNECTIONS = 1 + 4


def run_memory(host, service, config, workdir, deadline):
    """Peak RSS (VmHWM) against the budget of docs/transport.md, and a host
    served beside peers that never read, all with the default budget."""
    # Each non-reader has a key of its own: one key's connections share one
    # budget, and this scenario is about peers that fill the totals between
    # them, each at its own budget.
    keys = Keys(service, workdir, others=NON_READERS)
    failures = []
    # The default budget: four fast non-readers alone fill total_bytes
    # (4 x peer_bytes), and the two slow ones and the host come on top.
    args = ["--config", config, "--endpoint", "tcp://127.0.0.1:*",
            "--delay-us", "0", "--jitter-us", "0", "--late-percent", "0",
            "--drop-percent", "0"] + keys.service_args()
    svc = Service(service, args)
    ctx = zmq.Context()
    socks = []
    try:
        ep = svc.wait_listening(deadline)
        base = rss_kib(svc.p.pid, "VmRSS")
        big = os.urandom(200 * 1024)

        # 1. Strangers (a key not admitted, and no CURVE) send a message of
        # 3000 parts of 200 kB each: nothing gets past the handshake.
        for secret, public in ((keys.other_sec, keys.other_pub), (None, None)):
            if secret:
                s = curve_dealer(ctx, keys, secret, public)
            else:
                s = ctx.socket(zmq.DEALER)
                s.setsockopt(zmq.LINGER, 0)
            s.setsockopt(zmq.SNDHWM, 2)
            s.connect(ep)
            socks.append(s)
            sent = 0
            t_end = time.monotonic() + 3
            while sent < 3000 and time.monotonic() < t_end:
                try:
                    s.send(big, zmq.SNDMORE | zmq.DONTWAIT)
                    sent += 1
                except zmq.Again:
                    time.sleep(0.01)
        time.sleep(0.5)
        after_flood = rss_kib(svc.p.pid)

        # 2. Four admitted peers send 64 KB requests as fast as they can and
        # never read an answer; 3. two trickle one every 50 ms, never read;
        # 4. two send bursts of the smallest requests, never read: they
        # take whatever the others leave of the total, to the last bytes.
        payload = os.urandom(60000).replace(b"\x00", b"\x01")
        readers = [curve_dealer(ctx, keys, sec, pub)
                   for sec, pub in keys.others]
        for r in readers:
            r.setsockopt(zmq.RCVHWM, 1)
            r.setsockopt(zmq.RCVBUF, 4096)
            r.connect(ep)
            socks.append(r)
        n = 0

        def attack():
            nonlocal n
            for i, r in enumerate(readers):
                if 4 <= i < 6 and n % 50:
                    continue
                for _ in range(20 if i >= 6 else 1):
                    try:
                        r.send(request(n, b"" if i >= 6 else payload),
                               zmq.DONTWAIT)
                    except zmq.Again:
                        pass
            n += 1
            time.sleep(0.001)

        t_end = time.monotonic() + 4
        while time.monotonic() < t_end:
            attack()
        after_readers = rss_kib(svc.p.pid)

        # An admitted host is served beside them, while they go on: it holds
        # less than its fair share of the total they keep full.
        cmd = [host, "--config", config, "--endpoint", ep, "--json",
               "--no-progress", "--calls", "200"] + keys.host_args()
        code, out, err = host_under_attack(cmd, attack, deadline)
        s = None
        for line in reversed(out.splitlines()):
            if line.startswith("{"):
                s = json.loads(line)
                break
        answered = (f"{s['answered']} of {s['calls']}, {s['timed_out']} "
                    f"timed out" if s else None)
        if code != 0 or s is None or s["answered"] == 0:
            failures.append(f"the host beside the non-readers: exit {code}, "
                            f"answered {answered} {err[-300:]!r}")
        after_host = rss_kib(svc.p.pid)
        for s_ in socks:
            s_.close()
        socks = []
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
        # Budget: base + twice total_bytes + pool of recycled messages +
        # connections x receive_hwm x 68 KiB + 64 KiB each. The pool is
        # counted at 12 KiB a message, tighter than the worst case of
        # docs/transport.md (33 KiB): this scenario's messages hold short
        # texts.
        conns = NON_READERS + HOST_CONNECTIONS
        budget_kib = (base + 2 * TOTAL_BYTES // 1024 +
                      2 * TOTAL_MESSAGES * 12 +
                      conns * (RECEIVE_HWM * 68 + 64))
        print(f"memory: base {base} KiB, peak after the multipart flood "
              f"{after_flood} KiB, after the non-readers {after_readers} KiB, "
              f"after the host {after_host} KiB; budget {budget_kib} KiB; "
              f"{n} rounds; host answered {answered}; refused "
              f"{v['over_budget_by_reason'] if v else None}, admitted past "
              f"a total {v.get('admitted_past_total') if v else None}, in "
              f"flight at most {v['in_flight_peak'] if v else None}")
        if after_flood > base + 8 * 1024 and \
                not os.environ.get("KVX_SANITIZED"):
            failures.append(f"the strangers' multipart flood took "
                            f"{after_flood - base} KiB")
        if os.environ.get("KVX_SANITIZED"):
            print("memory: sanitized build, RSS not held to the budget")
        elif after_host > budget_kib:
            failures.append(f"peak RSS {after_host} KiB over the budget "
                            f"{budget_kib} KiB")
        if v is not None:
            reasons = v["over_budget_by_reason"]
            # The scenario is the one the fair share is for: the
            # non-readers reached their own budget, and what they held
            # together took the service past its total.
            if reasons["peer_bytes"] == 0:
                failures.append(f"no non-reader reached peer_bytes: "
                                f"{reasons}")
            if v["in_flight_peak"]["bytes"] < TOTAL_BYTES - 64 * 1024:
                failures.append(f"the non-readers never filled total_bytes: "
                                f"{v['in_flight_peak']}")
            if v.get("admitted_past_total", 0) == 0:
                failures.append("nothing was admitted past the total")
            check_within_twice_the_totals(v, failures)
            if v["requests"] == 0:
                failures.append("no request was served at all")
    finally:
        for s_ in socks:
            s_.close()
        ctx.term()
        svc.kill()
    return failures


def run_idle_flood(host, service, config, workdir, deadline):
    keys = Keys(service, workdir)
    failures = []
    svc = Service(service, ["--config", config, "--endpoint",
                            "tcp://127.0.0.1:*", "--handshake-ms", "1000"] +
                  keys.service_args())
    idle = []
    try:
        ep = svc.wait_listening(deadline)
        port = int(ep.rsplit(":", 1)[1])
        for _ in range(150):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            idle.append(c)
        code, s, err = run_host(host, config, ep, keys.host_args(), deadline,
                                calls=300)
        if code != 0 or s is None or s["answered"] == 0:
            failures.append(f"the admitted host beside 150 idle connections: "
                            f"exit {code}, {err[-300:]!r}")
        # The handshake interval closes the idle ones.
        time.sleep(1.5)
        closed = 0
        for c in idle:
            c.settimeout(0.2)
            try:
                if c.recv(4096) == b"":
                    closed += 1
                else:
                    while c.recv(4096):
                        pass
                    closed += 1
            except (socket.timeout, ConnectionResetError):
                pass
        if closed < 150:
            failures.append(f"only {closed} of 150 idle connections were "
                            "closed after the handshake interval")
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
        print(f"idle_flood: host answered {s['answered'] if s else None}, "
              f"{closed} idle connections closed by the service")
    finally:
        for c in idle:
            c.close()
        svc.kill()
    return failures


def run_escape(host, service, config, workdir, deadline):
    failures = []
    svc = Service(service, ["--insecure", "--config", config, "--endpoint",
                            "tcp://127.0.0.1:*", "--verbose"])
    try:
        ep = svc.wait_listening(deadline)
        ctx = zmq.Context()
        d = ctx.socket(zmq.DEALER)
        d.setsockopt(zmq.LINGER, 0)
        d.connect(ep)
        evil = b"x\nresult: OK\n\x1b[2J\x1b]0;owned\x07\r\xff" + b"A" * 500
        d.send(frame([(TAG_ROUTE, {}, {IDX_ROUTE_SVRKEY: evil,
                                       IDX_ROUTE_NAME: evil})]))
        time.sleep(0.5)
        d.close()
        ctx.term()
        scode, v, err = svc.stop(deadline)
        check_books(v, scode, failures)
        lines = [l for l in err.split("\n") if "registration from" in l]
        if len(lines) != 1:
            failures.append(f"expected one registration line: {err!r}")
        if any(l.startswith("result:") for l in err.split("\n")):
            failures.append("a peer's text made a line of its own")
        raw = svc.err
        if b"\x1b" in raw or b"\x07" in raw or b"\r" in raw or b"\xff" in raw:
            failures.append("control bytes from the wire reached stderr")
        if lines and ("\\x1b[2J" not in lines[0] or "bytes)" not in lines[0]):
            failures.append(f"not escaped and cut: {lines[0]!r}")
    finally:
        svc.kill()
    return failures


def run_stdout(host, service, config, workdir, deadline):
    failures = []
    # Like `commagent-service ... | head -1`: standard output closed after
    # its first line.
    r_fd, w_fd = os.pipe()
    p = subprocess.Popen([service, "--insecure", "--config", config,
                          "--endpoint", "tcp://127.0.0.1:*", "--verbose",
                          "--report-every", "1"],
                         stdout=w_fd, stderr=subprocess.PIPE)
    os.close(w_fd)
    try:
        with os.fdopen(r_fd, "rb") as r:
            first = r.readline().decode()
        ep = first.split("listening on ")[1].split()[0]
        code, s, err = run_host(host, config, ep, [], deadline, calls=300)
        if code != 0:
            failures.append(f"with stdout closed: host exit {code}")
        if p.poll() is not None:
            failures.append(f"the service died: exit {p.returncode}")
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=10)
        if rc != 0:
            failures.append(f"with stdout closed: service exit {rc}")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()

    # A pipe nobody reads: the service's lines fill it and then wait.
    r_fd, w_fd = os.pipe()
    p = subprocess.Popen([service, "--insecure", "--config", config,
                          "--endpoint", "tcp://127.0.0.1:*", "--verbose", "--report-every",
                          "1"], stdout=w_fd, stderr=subprocess.PIPE)
    os.close(w_fd)
    try:
        # Read the first line only, then never again.
        line = b""
        while not line.endswith(b"\n"):
            line += os.read(r_fd, 1)
        ep = line.decode().split("listening on ")[1].split()[0]
        code, s, err = run_host(host, config, ep, [], deadline, calls=1500)
        if code != 0 or s is None:
            failures.append(f"with stdout unread: host exit {code}")
        elif s["timed_out"] > s["calls"] * 0.05:
            failures.append(f"with stdout unread: {s['timed_out']} of "
                            f"{s['calls']} calls timed out")
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=15)
        took = time.monotonic() - t0
        if rc != 0:
            failures.append(f"with stdout unread: service exit {rc}")
        print(f"stdout: unread pipe, host timed out "
              f"{s['timed_out'] if s else None} of "
              f"{s['calls'] if s else None}; the service stopped in "
              f"{took:.1f} s")
    finally:
        os.close(r_fd)
        if p.poll() is None:
            p.kill()
            p.wait()
    return failures


def run_ipc(host, service, config, workdir, deadline):
    failures = []
    base = os.path.join(workdir, "ipc")
    os.makedirs(base, exist_ok=True)
    # A regular file is not replaced.
    regular = os.path.join(base, "regular")
    with open(regular, "w") as f:
        f.write("keep me")
    r = subprocess.run([service, "--endpoint", "ipc://" + regular],
                       capture_output=True, text=True, timeout=10)
    with open(regular) as f:
        kept = f.read() == "keep me"
    if r.returncode != 4 or "not a socket" not in r.stderr or not kept:
        failures.append(f"regular file: exit {r.returncode}, kept {kept}, "
                        f"{r.stderr!r}")
    # A fresh directory is made 0700, the socket 0600.
    d = os.path.join(base, f"fresh-{os.getpid()}")
    if os.path.exists(d):
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        os.rmdir(d)
    path = os.path.join(d, "svc.ipc")
    svc = Service(service, ["--endpoint", "ipc://" + path])
    try:
        svc.wait_listening(deadline)
        dmode = stat.S_IMODE(os.stat(d).st_mode)
        smode = stat.S_IMODE(os.lstat(path).st_mode)
        if dmode != 0o700 or smode != 0o600:
            failures.append(f"modes: directory {dmode:o}, socket {smode:o}")
        # A second service on the same path is refused while the first runs.
        r = subprocess.run([service, "--endpoint", "ipc://" + path],
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 4 or "already answers" not in r.stderr:
            failures.append(f"second service: exit {r.returncode}, "
                            f"{r.stderr!r}")
        code, s, err = run_host(host, config, "ipc://" + path, [], deadline,
                                calls=200)
        if code != 0:
            failures.append(f"the first service stopped serving: exit {code}")
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
        if os.path.exists(path):
            failures.append("the socket was left behind at exit")
    finally:
        svc.kill()
    # A stale socket (its service killed) is replaced.
    svc = Service(service, ["--endpoint", "ipc://" + path])
    try:
        svc.wait_listening(deadline)
        svc.p.kill()
        svc.p.wait()
        svc2 = Service(service, ["--endpoint", "ipc://" + path])
        try:
            svc2.wait_listening(deadline)
            svc2.stop(deadline)
        finally:
            svc2.kill()
    except Failure as e:
        failures.append(f"stale socket: {e}")
    finally:
        svc.kill()
    return failures


# The crowd: non-readers that send the smallest requests and connect one
# after another, as a crowd of hogs would, and a good host beside them.
CROWD = 32
CROWD_STAGGER_S = 0.2
CROWD_CALLS = 400


def host_share(s):
    """The share of the host's calls that expect an answer and got one."""
    if not s:
        return 0.0
    return s["answered_percent"] / 100


class RawNonReader:
    """A keyless peer speaking ZMTP 3.0 itself on a plain TCP socket with a
    small receive buffer: it sends requests as fast as the connection takes
    them and never reads a byte, so the service's answers pile up at once
    (a ZeroMQ socket would read some into its own queue)."""

    GREETING = (b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" +
                b"NULL".ljust(20, b"\x00") + b"\x00" + b"\x00" * 31)

    def __init__(self, port):
        props = b"\x0bSocket-Type" + struct.pack(">I", 6) + b"DEALER"
        ready = b"\x05READY" + props
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.s.connect(("127.0.0.1", port))
        self.s.setblocking(False)
        self.pending = self.GREETING + b"\x04" + bytes([len(ready)]) + ready
        body = request(1, b"")
        self.burst = (b"\x00" + bytes([len(body)]) + body) * 200

    def pump(self):
        if not self.pending:
            self.pending = self.burst
        try:
            n = self.s.send(self.pending)
            self.pending = self.pending[n:]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.pending = b""  # closed by the service: it stays so

    def close(self):
        self.s.close()


def run_crowd(host, service, config, workdir, deadline, keyed):
    """CROWD non-reading connections (under one admitted key, or without
    keys on loopback) join one by one, CROWD_STAGGER_S apart, and go on
    sending; a host beside them (its own key, or none) must get at least
    99% of its calls answered."""
    keys = Keys(service, workdir, others=1) if keyed else None
    failures = []
    # Nothing dropped or late by design: every call not answered is one
    # the budget refused.
    args = ["--config", config, "--endpoint", "tcp://127.0.0.1:*",
            "--delay-us", "0", "--jitter-us", "0", "--late-percent", "0",
            "--drop-percent", "0"]
    args += keys.service_args() if keyed else ["--insecure"]
    svc = Service(service, args)
    ctx = zmq.Context()
    socks = []
    try:
        ep = svc.wait_listening(deadline)
        n = 0

        def attack():
            nonlocal n
            for r in socks:
                if isinstance(r, RawNonReader):
                    r.pump()
                    continue
                for _ in range(200):
                    try:
                        r.send(request(n, b""), zmq.DONTWAIT)
                    except zmq.Again:
                        break
            n += 1
            time.sleep(0.001)

        port = int(ep.rsplit(":", 1)[1])
        for _ in range(CROWD):
            if keyed:
                r = curve_dealer(ctx, keys, *keys.others[0])
                r.setsockopt(zmq.RCVHWM, 1)
                r.setsockopt(zmq.RCVBUF, 4096)
                r.connect(ep)
            else:
                r = RawNonReader(port)
            socks.append(r)
            t_next = time.monotonic() + CROWD_STAGGER_S
            while time.monotonic() < t_next:
                attack()
        # The host's calls wait long enough that none times out for
        # slowness on a loaded machine: a call not answered was refused.
        cmd = [host, "--config", config, "--endpoint", ep, "--json",
               "--no-progress", "--calls", str(CROWD_CALLS),
               "--timeout-ms", "250", "--late-delay-ms", "1000",
               "--min-answered-percent", "0"]
        cmd += keys.host_args() if keyed else []
        code, out, err = host_under_attack(cmd, attack, deadline)
        s = None
        for line in reversed(out.splitlines()):
            if line.startswith("{"):
                s = json.loads(line)
                break
        share = host_share(s)
        # The service stops with the crowd still connected: a raw peer that
        # floods and then resets its connection can trip an assertion in
        # libzmq 4.3 (stream_engine_base.cpp: !_io_error) and abort the
        # service, which docs/transport.md states; this scenario is about
        # the budget.
        scode, v, serr = svc.stop(deadline)
        for s_ in socks:
            s_.close()
        socks = []
        check_books(v, scode, failures)
        if scode != 0:
            print(f"crowd: the service ended with {scode}: {serr[-600:]!r}")
        print(f"crowd ({'one key' if keyed else 'no keys'}): {CROWD} "
              f"non-readers {CROWD_STAGGER_S} s apart, {n} rounds; host exit "
              f"{code}, answered "
              f"{s['answered'] if s else None} of "
              f"{s['calls'] if s else None}"
              f" calls ({100 * share:.1f}%); refused "
              f"{v['over_budget_by_reason'] if v else None}, from the "
              f"reserve {v.get('admitted_from_reserve') if v else None}, in "
              f"flight at most {v['in_flight_peak'] if v else None}")
        if s:
            print("crowd: host by mode: " + ", ".join(
                f"{m} {d['answered']}/{d['calls']} answered, p99 "
                f"{d['p99_us']} us" for m, d in s["modes"].items()
                if m != "oneway"))
        if share < 0.99:
            failures.append(f"the host beside the crowd got "
                            f"{100 * share:.1f}% answered, under 99%: exit "
                            f"{code} {err[-300:]!r}")
        if v is not None:
            # A sanitized service is too slow for the crowd to pile up its
            # answers: there only the host's share and the books count.
            if v["over_budget"] == 0 and not os.environ.get("KVX_SANITIZED"):
                failures.append("the crowd was never refused: it was no "
                                "crowd")
            check_within_twice_the_totals(v, failures)
    finally:
        for s_ in socks:
            s_.close()
        ctx.term()
        svc.kill()
    return failures


def run_crowd_key(host, service, config, workdir, deadline):
    return run_crowd(host, service, config, workdir, deadline, keyed=True)


def run_crowd_keyless(host, service, config, workdir, deadline):
    return run_crowd(host, service, config, workdir, deadline, keyed=False)


def expect_refused(failures, what, cmd, code, needles, within_s=3,
                   preexec=None):
    """Runs cmd; it must end within within_s with `code` and every needle
    in its standard error."""
    exit_code, _, took = check_refused(
        what, cmd, code, [re.escape(n) for n in needles], checker(failures),
        within_s=within_s, preexec=preexec)
    if exit_code is not None:
        print(f"key_paths: {what}: exit {exit_code} in {took:.2f} s")


def run_key_paths(host, service, config, workdir, deadline):
    """Key and allow-list paths that are not small regular files are
    refused at once with exit 2; SIGTERM ends the service at every moment
    of its start-up, and the host while it waits for a service."""
    keys = Keys(service, workdir)
    failures = []
    fifo = os.path.join(workdir, "keys.fifo")
    os.mkfifo(fifo)
    big = os.path.join(workdir, "big.key")
    with open(big, "w") as f:
        f.write("#" * (65 * 1024))
    fifo_dir = os.path.join(workdir, "admit-with-fifo")
    os.makedirs(fifo_dir)
    shutil.copy(keys.host_pub, fifo_dir)
    os.mkfifo(os.path.join(fifo_dir, "z.key"))
    base = [service, "--endpoint", "tcp://127.0.0.1:*"]

    def one_gib():
        # A sanitizer reserves terabytes of shadow address space at start:
        # under it the limit would stop the program before main. The read
        # is bounded all the same, and the line and exit code are checked.
        if os.environ.get("KVX_SANITIZED"):
            return
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    rows = [
        ("a FIFO as --admit-keys",
         ["--secret-key", keys.service_sec, "--admit-keys", fifo],
         ["is a FIFO"], None),
        ("/dev/zero as --admit-keys, 1 GiB address space",
         ["--secret-key", keys.service_sec, "--admit-keys", "/dev/zero"],
         ["is a character device"], one_gib),
        ("an oversized --admit-keys",
         ["--secret-key", keys.service_sec, "--admit-keys", big],
         ["larger than"], None),
        ("a FIFO in the --admit-keys directory",
         ["--secret-key", keys.service_sec, "--admit-keys", fifo_dir],
         ["z.key is a FIFO"], None),
        ("a FIFO as --secret-key",
         ["--secret-key", fifo, "--admit-keys", keys.admit],
         ["is a FIFO"], None),
        ("/dev/zero as --secret-key",
         ["--secret-key", "/dev/zero", "--admit-keys", keys.admit],
         ["is a character device"], one_gib),
        ("the public certificate as --secret-key",
         ["--secret-key", keys.service_pub, "--admit-keys", keys.admit],
         ["no secret-key line"], None),
    ]
    for what, args, needles, preexec in rows:
        expect_refused(failures, what, base + args, 2, needles,
                       preexec=preexec)
    # The host reads its keys the same way: refused at once, as a mistake
    # of the command line (2), before anything is opened.
    for what, args in (("a FIFO as the host's --secret-key",
                        ["--secret-key", fifo, "--service-key",
                         keys.service_pub]),
                       ("/dev/zero as the host's --service-key",
                        ["--secret-key", keys.host_sec, "--service-key",
                         "/dev/zero"])):
        expect_refused(failures, what,
                       [host, "--config", config, "--endpoint",
                        "tcp://127.0.0.1:9", "--no-progress"] + args, 2,
                       ["not a regular file"], within_s=5)
    # SIGTERM at each moment of the service's start-up (reading keys,
    # binding, serving): it always ends, within 3 s.
    ended = []
    for delay in (0, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3):
        p = subprocess.Popen(base + keys.service_args(),
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=3)
            ended.append(f"{delay}s:{rc}")
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            failures.append(f"SIGTERM {delay} s into start-up did not end "
                            "the service")
    # The host waiting for a service that is not there ends on SIGTERM.
    p = subprocess.Popen([host, "--config", config, "--endpoint",
                          "tcp://127.0.0.1:9", "--no-progress",
                          "--connect-timeout-ms", "20000"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=3)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        failures.append("SIGTERM did not end a host waiting for its service")
    print(f"key_paths: SIGTERM into start-up, delay:exit {ended}")
    return failures


def run_ipc_places(host, service, config, workdir, deadline):
    """ipc places others may change are refused with exit 2 and a line:
    a directory another user made, or that others may write, and the
    abstract namespace; --allow-shared-ipc (with --insecure, keyless) lets
    them in, as documented."""
    failures = []
    base = os.path.join(workdir, "places")
    os.makedirs(base)
    os.chmod(base, 0o700)
    shared = os.path.join(base, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o777)
    rows = [(f"ipc://{shared}/svc.ipc", "may write it")]
    if os.geteuid() == 0:
        # As the report had it: `nobody` made the directory, mode 0777; and
        # one it made private to itself.
        theirs = os.path.join(base, "nobodys")
        os.makedirs(theirs)
        os.chmod(theirs, 0o777)
        os.chown(theirs, 65534, 65534)
        rows.append((f"ipc://{theirs}/svc.ipc", "is owned by user 65534"))
    abstract = f"ipc://@kvx-e2e-{os.getpid()}"
    rows.append((abstract, "abstract namespace"))
    for ep, why in rows:
        for extra in ([], ["--insecure"],
                      ["--secret-key", "/nonexistent", "--admit-keys",
                       "/nonexistent"]):
            expect_refused(failures, f"{ep} {' '.join(extra)}",
                           [service, "--endpoint", ep] + extra, 2,
                           [why, "--allow-shared-ipc"])
    # The host checks the place it connects to the same way: without CURVE
    # it cannot tell the service from whoever bound the socket there.
    for ep, why in rows:
        expect_refused(failures, f"host to {ep}",
                       [host, "--config", config, "--endpoint", ep,
                        "--no-progress"], 2, [why, "--allow-shared-ipc"])
    # Keyless in a shared place needs --insecure too.
    expect_refused(failures, "abstract with --allow-shared-ipc, no keys",
                   [service, "--endpoint", abstract, "--allow-shared-ipc"],
                   2, ["without CURVE", "--insecure"])
    # Asked for, the abstract namespace is served.
    svc = Service(service, ["--endpoint", abstract, "--allow-shared-ipc",
                            "--insecure"])
    try:
        svc.wait_listening(deadline)
        code, s, err = run_host(host, config, abstract,
                                ["--allow-shared-ipc"], deadline, calls=100)
        if code != 0:
            failures.append(f"abstract, allowed: host exit {code}")
        scode, v, _ = svc.stop(deadline)
        check_books(v, scode, failures)
    finally:
        svc.kill()
    return failures


def run_closed_fds(host, service, config, workdir, deadline):
    """Descriptors 0-2 closed at start get /dev/null: no socket takes their
    numbers, so no line goes into a connection."""
    failures = []
    d = os.path.join(workdir, "fds")
    os.makedirs(d)
    os.chmod(d, 0o700)
    ep = "ipc://" + os.path.join(d, "svc.ipc")

    def close_fds(fds):
        def run():
            for fd in fds:
                os.close(fd)
        return run

    for fds in ((1,), (0, 1, 2)):
        # --report-every 1 and --verbose: a line per request and peer on
        # standard output, which the service found closed.
        p = subprocess.Popen([service, "--endpoint", ep, "--verbose",
                              "--report-every", "1"],
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL,
                             preexec_fn=close_fds(fds))
        try:
            t_end = time.monotonic() + 10
            while not os.path.exists(ep[len("ipc://"):]):
                if time.monotonic() > t_end or p.poll() is not None:
                    raise Failure(f"fds {fds} closed: the service did not "
                                  f"start (exit {p.poll()})")
                time.sleep(0.02)
            targets = [os.readlink(f"/proc/{p.pid}/fd/{fd}") for fd in fds]
            if any(t != "/dev/null" for t in targets):
                failures.append(f"fds {fds} closed: they are {targets}")
            # The host with its standard output closed too: its summary
            # lines would otherwise go into its connection.
            r = subprocess.run([host, "--config", config, "--endpoint", ep,
                                "--no-progress", "--calls", "300",
                                "--late-percent", "0"],
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE,
                               preexec_fn=close_fds((1,)), text=True,
                               timeout=max(1, deadline - time.monotonic()))
            if r.returncode != 0:
                failures.append(f"fds {fds} closed: host exit "
                                f"{r.returncode} {r.stderr[-300:]!r}")
            p.send_signal(signal.SIGTERM)
            rc = p.wait(timeout=10)
            if rc != 0:
                failures.append(f"fds {fds} closed: service exit {rc}")
            print(f"closed_fds: {fds} closed: they became {targets}; host "
                  f"exit {r.returncode}, service exit {rc}")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    return failures


RECONNECTING = 400


def run_descriptors(host, service, config, workdir, deadline):
    """RECONNECTING connections that are reopened as fast as they close,
    beside a host with its key: at the service's usual descriptor limit the
    host is served; at a hard limit of 128 the outcome is measured and
    printed (the limit the docs state), not required."""
    import resource
    import threading
    keys = Keys(service, workdir)
    failures = []
    outcomes = {}
    for hard in (None, 128):
        def limit(hard=hard):
            if hard is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        svc = subprocess.Popen(
            [service, "--json", "--endpoint", "tcp://127.0.0.1:*",
             "--handshake-ms", "1000"] + keys.service_args(),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=limit)
        wrapper = Service.__new__(Service)
        wrapper.p, wrapper.err, wrapper.endpoint = svc, b"", None
        stop = threading.Event()
        opened = [0]
        try:
            ep = wrapper.wait_listening(deadline)
            port = int(ep.rsplit(":", 1)[1])

            # Each thread keeps 50 connections cycling: open 50, close 50.
            def churn50():
                while not stop.is_set():
                    held = []
                    for _ in range(50):
                        try:
                            held.append(socket.create_connection(
                                ("127.0.0.1", port), timeout=1))
                            opened[0] += 1
                        except OSError:
                            break
                    for c in held:
                        c.close()
            threads = [threading.Thread(target=churn50, daemon=True)
                       for _ in range(RECONNECTING // 50)]
            for t in threads:
                t.start()
            time.sleep(1)
            code, s, err = run_host(host, config, ep, keys.host_args() +
                                    ["--connect-timeout-ms", "5000"],
                                    deadline, calls=200)
            outcomes[hard] = (code, s["answered_percent"] if s else None,
                              opened[0])
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=5)
            scode, v, _ = wrapper.stop(deadline)
            wrapper.kill()
        if hard is None:
            check_books(v, scode, failures)
            if code != 0:
                failures.append(f"beside {RECONNECTING} reconnecting "
                                f"connections the host exited {code}: "
                                f"{err[-300:]!r}")
        print(f"descriptors: hard limit {hard or 'as given'}: host exit "
              f"{outcomes[hard][0]}, answered {outcomes[hard][1]}%, "
              f"{outcomes[hard][2]} connections opened; service "
              f"accept failures {v['accept_failures'] if v else None}")
    return failures


def main():
    scenario, host, service, config, workdir = sys.argv[1:6]
    # Each run starts from an empty folder: what an earlier, interrupted run
    # left (keys, sockets) must not decide this one.
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    deadline = time.monotonic() + DEADLINE_S
    run = {"keys": run_keys, "insecure": run_insecure, "memory": run_memory,
           "idle_flood": run_idle_flood, "escape": run_escape,
           "stdout": run_stdout, "ipc": run_ipc,
           "crowd_key": run_crowd_key, "crowd_keyless": run_crowd_keyless,
           "key_paths": run_key_paths, "ipc_places": run_ipc_places,
           "closed_fds": run_closed_fds,
           "descriptors": run_descriptors}[scenario]
    try:
        failures = run(host, service, config, workdir, deadline)
    except Failure as e:
        failures = [str(e)]
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print(f"{scenario}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
