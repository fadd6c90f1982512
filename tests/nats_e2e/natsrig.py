"""What the NATS end-to-end runs share: nats-server processes on free
loopback ports, a raw NATS client spoken over a socket (for hostile peers
and for checking that a cluster's routes carry messages), NKey pairs and
TLS certificates made at run time.

Every server is started with -a 127.0.0.1 (its cluster and monitoring
listeners too) and stopped by Rig.close(); every wait is bounded.
"""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "examples", "nats"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import make_nkey  # noqa: E402  (examples/nats/make_nkey.py)
from e2e import Failure, Proc, last_json  # noqa: E402,F401

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"


def free_port():
    """A loopback TCP port nobody listens on now (bound to 0, released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Another test running at the same time may take a port between free_port
# and the server's bind: the server then ends at once, and it is started
# again on new ports, at most this many times.
PORT_TRIES = 5


class PortTaken(Failure):
    """The server could not bind a port another process took meanwhile."""


class Server:
    """One nats-server process. `conf` is a file path or None; `routes`
    the cluster ports of the other nodes; `env` extra environment (the
    example configurations read public keys from it)."""

    def __init__(self, rig, name, conf=None, cluster=False, env=None,
                 extra=()):
        self.rig = rig
        self.name = name
        # The name the server runs under: unique to this process and
        # server, so that a server of another test run on a port this one
        # meant to use is never taken for it (is_ours).
        self.server_name = f"{name}-{os.getpid()}-{random.getrandbits(32):08x}"
        self.cluster = cluster
        self.new_ports()
        self.conf = conf
        self.env = env
        self.extra = list(extra)
        self.proc = None
        self.log = os.path.join(rig.workdir, f"{name}.log")

    def new_ports(self):
        self.port = free_port()
        self.monitor_port = free_port()
        self.cluster_port = free_port() if self.cluster else None

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.port}"

    def start(self, routes=()):
        """Starts the server and waits until it accepts connections. A
        server of no cluster whose port was taken meanwhile starts again on
        new ones (its caller reads them only after); a cluster node's taken
        port is its cluster's to handle (Rig.cluster)."""
        for attempt in range(PORT_TRIES):
            try:
                return self.start_once(routes)
            except PortTaken:
                if self.cluster or attempt == PORT_TRIES - 1:
                    raise
                self.new_ports()

    def start_once(self, routes=()):
        if not os.path.exists(NATS_SERVER):
            raise Failure("nats-server is not installed (scripts/install-deps "
                          "installs it)")
        cmd = [NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port),
               "-m", str(self.monitor_port), "-n", self.server_name,
               "-l", self.log]
        if self.conf:
            cmd[1:1] = ["-c", self.conf]
        if self.cluster_port:
            cmd += ["--cluster_name", "kvx-e2e",
                    "--cluster", f"nats://127.0.0.1:{self.cluster_port}"]
            if routes:
                cmd += ["--routes", ",".join(
                    f"nats://127.0.0.1:{p}" for p in routes)]
        cmd += self.extra
        env = dict(os.environ)
        env.update(self.env or {})
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                tail = self.log_tail()
                error = PortTaken if "address already in use" in tail \
                    else Failure
                raise error(f"{self.name} exited {self.proc.returncode}: "
                            + tail)
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.2):
                    pass
            except OSError:
                time.sleep(0.02)
                continue
            # Something accepts; but a server whose cluster port was taken
            # ends just after its client port opened, and a process that
            # took the client port first (another test run's server) would
            # accept too: it is ours only if it is still running a moment
            # later and its monitor names it as ours.
            time.sleep(0.05)
            if self.proc.poll() is None and self.is_ours():
                return self
        raise Failure(f"{self.name} did not listen in time: {self.log_tail()}")

    def log_tail(self, n=6):
        try:
            with open(self.log) as f:
                return " | ".join(f.read().splitlines()[-n:])
        except OSError:
            return "(no log)"

    def is_ours(self):
        """Whether the server on the monitor port runs under this one's
        name."""
        try:
            return self.monitor("varz").get("server_name") == self.server_name
        except (OSError, ValueError):
            return False

    def monitor(self, path):
        with urllib.request.urlopen(
                f"http://127.0.0.1:{self.monitor_port}/{path}",
                timeout=2) as r:
            return json.loads(r.read())

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class StampedProc(Proc):
    """A Proc that also keeps every line with the time it was read."""

    def __init__(self, name, command, env=None):
        self.stamped = {"stdout": [], "stderr": []}
        super().__init__(name, command, env)

    def _read(self, stream):
        for line in getattr(self.p, stream):
            stamp = time.monotonic()
            self.stamped[stream].append((stamp, line.rstrip("\n")))
            self.lines[stream].put((stamp, line.rstrip("\n")))
        self.lines[stream].put((time.monotonic(), None))


class Rig:
    """The servers and programs of one run; close() stops them all."""

    def __init__(self, workdir):
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.servers = []
        self.procs = []

    def server(self, name, **kw):
        s = Server(self, name, **kw)
        self.servers.append(s)
        return s

    def proc(self, name, command):
        p = StampedProc(name, command)
        self.procs.append(p)
        return p

    def cluster(self, n, conf=None):
        """n routed nodes, started once every one's route carries a
        message published on another node."""
        nodes = [self.server(f"node{i}", cluster=True, conf=conf)
                 for i in range(n)]
        for attempt in range(PORT_TRIES):
            try:
                for i, node in enumerate(nodes):
                    node.start(routes=[o.cluster_port
                                       for j, o in enumerate(nodes) if j != i])
                break
            except PortTaken:
                # Every node's routes name the others' cluster ports: the
                # whole cluster starts again on new ones.
                if attempt == PORT_TRIES - 1:
                    raise
                for node in nodes:
                    node.stop()
                    node.new_ports()
        wait_routed(nodes, time.monotonic() + 15)
        return nodes

    def close(self):
        for p in self.procs:
            p.kill()
        for s in self.servers:
            s.stop()

    def path(self, name):
        return os.path.join(self.workdir, name)


# ------------------------------------------------------------ raw client

class RawClient:
    """A NATS client over a plain socket, speaking the text protocol
    (INFO, CONNECT, PUB, HPUB, SUB, PING/PONG, MSG, HMSG, -ERR) itself, so
    that it can send what no well-behaved client would."""

    def __init__(self, url_or_port, seed=None, name="raw", timeout=5):
        port = url_or_port if isinstance(url_or_port, int) else \
            int(url_or_port.rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.sock.settimeout(timeout)
        self.buf = b""
        self.errors = []
        line = self._line()
        if not line.startswith(b"INFO "):
            raise Failure(f"raw client: no INFO from the server: {line!r}")
        self.info = json.loads(line[5:])
        connect = {"verbose": False, "pedantic": False, "headers": True,
                   "no_responders": True, "protocol": 1, "name": name,
                   "lang": "python-raw", "version": "0"}
        if seed:
            connect["nkey"] = make_nkey.public_of(seed)
            connect["sig"] = make_nkey.sign(seed, self.info["nonce"])
        self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\n")
        self.ping()

    def _send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure("raw client: the server closed the connection; "
                          f"errors {self.errors}")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n + 2:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def next(self):
        """The next message (subject, reply, headers, payload); answers
        PING, keeps -ERR lines in self.errors and returns ('PONG', ...)
        for a PONG."""
        while True:
            line = self._line()
            if line == b"PING":
                self._send(b"PONG\r\n")
            elif line == b"PONG":
                return ("PONG", None, None, None)
            elif line.startswith(b"-ERR"):
                self.errors.append(line.decode(errors="replace"))
            elif line.startswith(b"MSG "):
                parts = line.split()
                reply = parts[3].decode() if len(parts) == 5 else None
                return (parts[1].decode(), reply, None,
                        self._take(int(parts[-1])))
            elif line.startswith(b"HMSG "):
                parts = line.split()
                reply = parts[3].decode() if len(parts) == 6 else None
                hlen, total = int(parts[-2]), int(parts[-1])
                data = self._take(total)
                return (parts[1].decode(), reply, data[:hlen], data[hlen:])
            # +OK and INFO updates are of no interest here.

    def wait_msg(self, seconds):
        """The next message within `seconds`, or None."""
        self.sock.settimeout(seconds)
        try:
            while True:
                m = self.next()
                if m[0] != "PONG":
                    return m
        except (socket.timeout, TimeoutError):
            return None
        finally:
            self.sock.settimeout(5)

    def ping(self):
        """Sends PING and reads up to its PONG: everything sent before has
        been processed by the server. Raises on a -ERR before it."""
        self._send(b"PING\r\n")
        while True:
            kind = self.next()[0]
            if kind == "PONG":
                if self.errors:
                    raise Failure("raw client: " + "; ".join(self.errors))
                return

    def pub(self, subject, payload, reply=None):
        head = f"PUB {subject} " + (f"{reply} " if reply else "")
        self._send(head.encode() + str(len(payload)).encode() + b"\r\n"
                   + payload + b"\r\n")

    def hpub(self, subject, headers, payload):
        total = len(headers) + len(payload)
        self._send(f"HPUB {subject} {len(headers)} {total}\r\n".encode()
                   + headers + payload + b"\r\n")

    def sub(self, subject, sid, queue=None):
        q = f" {queue}" if queue else ""
        self._send(f"SUB {subject}{q} {sid}\r\n".encode())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def wait_routed(nodes, deadline):
    """Until a message published on each node reaches a subscriber on every
    other: the routes are up and carry interest."""
    subs = [RawClient(n.port, name=f"probe-sub-{n.name}") for n in nodes]
    pubs = [RawClient(n.port, name=f"probe-pub-{n.name}") for n in nodes]
    try:
        for i, s in enumerate(subs):
            s.sub(f"probe.{i}", 1)
            s.ping()
        for i, s in enumerate(subs):
            for j, p in enumerate(pubs):
                while i != j:
                    p.pub(f"probe.{i}", b"x")
                    p.ping()
                    if s.wait_msg(0.2):
                        break
                    if time.monotonic() > deadline:
                        raise Failure(f"the route from node {j} to node {i} "
                                      "carried no message in time")
    finally:
        for c in subs + pubs:
            c.close()


# ------------------------------------------------------------ keys, certs

def user(rig, name):
    """(seed file, public key) of a fresh NKey user; the seed file has mode
    0600."""
    seed, public = make_nkey.new_user()
    path = rig.path(f"{name}.seed")
    make_nkey.write_seed(path, seed)
    return path, public, seed


def program_user(rig, service, name):
    """user() made as the README's secure path makes it: `commagent-service
    nkeygen --public-only FILE`, whose standard output must be the public
    key alone (for $(...))."""
    path = rig.path(f"{name}.seed")
    if os.path.exists(path):  # an earlier run's: nkeygen writes no file over
        os.remove(path)
    r = subprocess.run([service, "nkeygen", "--public-only", path],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or not re.fullmatch(r"U[A-Z2-7]{55}\n", r.stdout):
        raise Failure(f"nkeygen --public-only {name}: exit {r.returncode}, "
                      f"printed {r.stdout!r} {r.stderr!r}")
    if os.stat(path).st_mode & 0o077:
        raise Failure(f"nkeygen wrote {path} readable by others")
    with open(path) as f:
        seed = next(line.strip() for line in f if line.startswith("SU"))
    if make_nkey.public_of(seed) != r.stdout.strip():
        raise Failure(f"nkeygen {name}: the key printed is not the seed's")
    return path, r.stdout.strip(), seed


def openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                       text=True, timeout=30)
    if r.returncode != 0:
        raise Failure(f"openssl {' '.join(args[:2])}: {r.stderr[-300:]}")


def make_ca(rig, name):
    """A CA of its own: (cert path, key path)."""
    d = rig.workdir
    key, crt = f"{name}-ca.key", f"{name}-ca.crt"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", f"/CN={name} test CA", "-keyout", key, "-out", crt,
            cwd=d)
    return os.path.join(d, crt), os.path.join(d, key)


def make_cert(rig, ca, name, server):
    """A certificate signed by `ca` (for 127.0.0.1 and localhost when
    `server`): (cert path, key path), the key mode 0600."""
    d = rig.workdir
    key, csr, crt, ext = (f"{name}.key", f"{name}.csr", f"{name}.crt",
                          f"{name}.ext")
    with open(os.path.join(d, ext), "w") as f:
        if server:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\n")
        else:
            f.write("extendedKeyUsage=clientAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={name}",
            "-keyout", key, "-out", csr, cwd=d)
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1],
            "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", crt,
            cwd=d)
    os.chmod(os.path.join(d, key), 0o600)
    return os.path.join(d, crt), os.path.join(d, key)


def write(rig, name, text):
    path = rig.path(name)
    with open(path, "w") as f:
        f.write(text)
    return path


def progress_points(lines_with_times):
    """(monotonic time, cumulative answered) from the host's progress
    lines."""
    out = []
    rx = re.compile(r"^progress: .*?(\d+) answered")
    for stamp, line in lines_with_times:
        m = rx.search(line)
        if m:
            out.append((stamp, int(m.group(1))))
    return out


def jitter(seed):
    return random.Random(seed)
