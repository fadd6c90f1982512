#!/usr/bin/python3
"""Partition lab: commagent-host and commagent-service across network faults
made with nftables in network namespaces (netlab.py), on both transports.

Usage: run_lab.py CASE HOST SERVICE CONFIG_DIR WORKDIR [--cut-s S]
       [--margin-ms M] [--detect-ms D] [--server-detect-ms D]
       [--warm-s W] [--after-s A] [--no-server-net] [--server-debug]

Lab hosts (each a namespace with one address 10.77.0.N):
  NATS    n0 n1 n2  three routed nats-server nodes
          s0 s1     services, s0 given n1 and s1 given n2 (each learns
                    the other nodes from its server, and may move to one
                    when it loses its own); the host is given all three
          c         the host
  ZeroMQ  s0 s1     services, c the host connected to both

CASE (every cut is silent: packets are dropped, nothing is refused; each
cut lasts --cut-s and is then healed):
  nats_client_host     the host's namespace cut off (no path)
  nats_client_server   the node the host is connected to cut off (a path
                       via the other nodes and the other service exists)
  nats_service_server  a node holding a service cut off (one that holds
                       none of the host's connections if there is one)
  nats_service_server_defaults
                       the same with the nats-servers and their
                       namespaces on their own defaults (pings every 2
                       minutes, a write deadline of 2 s). Run by hand, not
                       by CTest: the servers then keep routing to the
                       cut-off node's stale queue subscription, during the
                       cut and for seconds after the heal (their route's
                       TCP backoff), which no setting of the programs can
                       bound; it shows why the other cases give the
                       servers SERVER_CONF and SERVER_SYSCTL
  nats_service_host    s0's namespace cut off
  nats_one_way         s0 receives but everything it sends is dropped
                       (requests pass, answers are lost)
  nats_split           n1 cut from n0 and n2 (a 1 | 2 split of the
                       cluster, a service on each side)
  zmq_one_service      s0's namespace cut off
  zmq_both             s0 and s1 cut off (no path)

Each case runs the host with 8 callers (sync, async and one-way mixed,
timeout 80 ms, fail_fast on so that a call that cannot be sent is told at
once), first briefly to learn the full rate, then sized to run --warm-s
before the cut, the cut, and about --after-s after the heal. It checks:
  - books: 0 wrong answers, 0 messages alive, every call accounted for,
    each service's books exact; the host ends by itself and each service
    ends by itself on SIGTERM;
  - the longest wait of any call (timed out and refused ones too) at most
    timeout + margin, the longest one-way send at most the margin;
  - the host back at full rate (80% of the rate before the cut, over
    200 ms) within 1 s of the heal;
  - calls lost (timed out) across the cut at most 24 (8 callers, batches
    of 3: the most in flight) plus the calls sent within the detection
    time after it (--detect-ms where the programs' own connections are
    cut, --server-detect-ms where only the servers can notice, their sum
    where the host first moves to another server and that one then drops
    the stale subscription it routes to), counted
    from the host's progress lines; none of those sent later lost until
    the heal; at most 24 lost after the heal; none before the cut;
  - with a path during the cut, at least half the full rate over the
    whole cut.
It prints one row of the lab's table (and writes it to WORKDIR/row.json)
whether or not the checks pass.

The settings that make faults noticed (pings, write deadlines) are given
to the programs where they have the option (they are listed below in
SETTINGS); the nats-servers run with data-centre pings (SERVER_CONF), and
their namespaces with a short unsent-data queue (SERVER_SYSCTL,
SERVER_GSO_MAX_SIZE) so that a write to a cut-off peer blocks soon.
--no-server-net leaves the servers' namespaces on the kernel's defaults;
--server-debug writes the servers' debug log (WORKDIR/nN.log, stamped to
the microsecond; the row gives the cut's and the heal's time of day).
"""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("support", "nats_e2e", "transport_e2e"):
    sys.path.insert(0, os.path.join(HERE, os.pardir, sub))
sys.path.insert(0, HERE)

import natsrig  # noqa: E402
import netlab  # noqa: E402
from run_nats import (Checks, check_books, check_service,  # noqa: E402
                      node_of_host, wait_interest, last_json, READY)
from run_transport import Failure  # noqa: E402

THREADS = 8
BATCH = 3
TIMEOUT_MS = 80
IN_FLIGHT = THREADS * BATCH
SERVICE = "lab"
NATS_PORT, MONITOR_PORT, ROUTE_PORT = 4222, 8222, 6222
ZMQ_PORT = 5555

# Options each program is given when its --help lists them, so that one lab
# measures the programs before and after they have them. NATS: a ping every
# 500 ms, stale after 2 unanswered, a write that cannot progress for 500 ms
# counts as a dead connection.
#
# NATS without users: --insecure where the programs ask for it, as the
# lab's servers are reachable only inside its namespaces.
SETTINGS = {
    "nats": [("--ping-interval-ms", "500"), ("--max-pings-out", "2"),
             ("--write-deadline-ms", "500"), ("--insecure", None)],
    "zmq": [],
}
# Time until a silent cut is noticed with those settings: the bound of the
# calls lost counts the calls sent meanwhile. NATS: 500 ms x (2 + 1); the
# servers' own pings below the same. ZeroMQ: a silent service dropped
# after 1 s without a heartbeat, checked every 250 ms.
DETECT_MS = {"nats": 1500, "zmq": 1250}
SERVER_CONF = """\
ping_interval: "500ms"
ping_max: 2
write_deadline: "500ms"
"""
# A subscriber or route cut off is noticed by its servers only: a service
# cannot tell its server it is gone, nor can a host learn which of its
# requests went to it. The server that writes the requests to it sends no
# PING while it has written to that connection within ping_interval (its
# own deliveries count as the connection's activity), so its pings never
# fire; it finds the cut only when a write blocks past write_deadline, and
# a write blocks only once the socket holds what the kernel lets it queue.
# The requests that go to a cut-off subscriber come slowly (each of its
# callers waits for its timeout), so on the kernel's defaults the servers
# dropped it 2.4 to 3.4 s after the cut (a send buffer autotuned to about
# 64 KiB; what was written after the cut gathers in one unsent GSO segment
# of up to 64 KiB before the send-buffer test is made again).
# SERVER_SYSCTL and SERVER_GSO_MAX_SIZE, set in each server's namespace,
# bound that queue: a write blocks once 4 KiB wait unsent, in segments of
# at most 8 KiB; in-flight data is not limited, so a healthy link's rate
# is not either. (With 16 KiB segments a route that carried a part of the
# host's requests, its connections then spread over the nodes, took 2 s
# to fill.)
SERVER_SYSCTL = ["net.ipv4.tcp_notsent_lowat=4096"]
SERVER_GSO_MAX_SIZE = 8192
# With them the servers dropped a cut-off client or a route carrying
# requests 0.8 to 1.6 s after the cut (by the write deadline; an idle route
# by its missed pings, 1 to 2 s), on 2 cores too: that is the detection
# time of the cuts on the services' side of the bus, with a margin.
SERVER_DETECT_MS = 2000

LOST_LINE = re.compile(r"lost the (server|service)")
PROGRESS = re.compile(r"^progress: .*?(\d+) answered")


class Node:
    """A nats-server in its lab host; monitor() reads its monitoring port
    from inside the client's namespace."""

    def __init__(self, lab, host, name):
        self.lab = lab
        self.host = host
        self.name = name
        self.url = f"nats://{host.addr}:{NATS_PORT}"
        self.proc = None

    def monitor(self, path):
        out = self.lab.viewer.run(
            sys.executable, "-c",
            "import sys, urllib.request\n"
            "print(urllib.request.urlopen(sys.argv[1], timeout=2)"
            ".read().decode())",
            f"http://{self.host.addr}:{MONITOR_PORT}/{path}")
        return json.loads(out)


class Run:
    """The processes and namespaces of one case; close() ends them all."""

    def __init__(self, args):
        self.args = args
        self.kind = "nats" if args.case.startswith("nats_") else "zmq"
        names = ["c", "s0", "s1"] + (["n0", "n1", "n2"]
                                     if self.kind == "nats" else [])
        os.makedirs(args.workdir, exist_ok=True)
        # What an earlier run of this case left (the servers' logs are
        # appended to).
        for name in os.listdir(args.workdir):
            if name.endswith((".log", ".stderr", ".json", ".txt", ".conf")):
                os.remove(os.path.join(args.workdir, name))
        self.procs = []
        self.began = time.monotonic()
        self.lab = netlab.Lab(names)
        self.h = self.lab.hosts
        self.viewer = self.h["c"]
        self.config = os.path.join(args.config_dir, f"{self.kind}.xml")
        self.nodes = []

    def proc(self, name, host, command):
        p = natsrig.StampedProc(name, host.exec_prefix() + command)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.kill()
        self.lab.close()
        # Each program's standard error, stamped in seconds from the lab's
        # start, beside the timeline (progress lines left out).
        for p in self.procs:
            path = os.path.join(self.args.workdir,
                                p.name.replace(" ", "_") + ".stderr")
            with open(path, "w") as f:
                for stamp, line in p.stamped["stderr"]:
                    if not line.startswith("progress:"):
                        f.write(f"{stamp - self.began:9.3f} {line}\n")

    # ------------------------------------------------ programs

    def settings(self, program):
        help_text = subprocess.run([program, "--help"], capture_output=True,
                                   text=True, timeout=20).stdout
        out = []
        for option, value in SETTINGS[self.kind]:
            if re.search(rf"(^|\s){re.escape(option)}\b", help_text):
                out += [option] if value is None else [option, value]
        return out

    def start_nats(self, deadline):
        conf = os.path.join(self.args.workdir, "server.conf")
        defaults = self.args.case.endswith("_defaults")
        with open(conf, "w") as f:
            f.write("" if defaults else SERVER_CONF)
            if self.args.server_debug:
                f.write("debug: true\nlogtime: true\n")
        for i in range(3):
            self.nodes.append(Node(self, self.h[f"n{i}"], f"n{i}"))
        if not (defaults or self.args.no_server_net):
            for node in self.nodes:
                for kv in SERVER_SYSCTL:
                    node.host.run("sysctl", "-qw", kv)
                node.host.run(netlab.IP, "link", "set", "dev", "eth0",
                              "gso_max_size", str(SERVER_GSO_MAX_SIZE))
        for node in self.nodes:
            a = node.host.addr
            routes = ",".join(f"nats://{o.host.addr}:{ROUTE_PORT}"
                              for o in self.nodes if o is not node)
            node.proc = self.proc(node.name, node.host, [
                natsrig.NATS_SERVER, "-c", conf, "-a", a, "-p",
                str(NATS_PORT), "-m", str(MONITOR_PORT), "-n",
                f"lab-{node.name}", "--cluster_name", "kvxlab", "--cluster",
                f"nats://{a}:{ROUTE_PORT}", "--routes", routes, "-l",
                os.path.join(self.args.workdir, f"{node.name}.log")])
        for node in self.nodes:
            while True:
                try:
                    if node.monitor("routez").get("num_routes") == 2:
                        break
                except (netlab.LabError, ValueError):
                    pass
                if node.proc.p.poll() is not None or \
                        time.monotonic() > deadline:
                    raise Failure(f"{node.name} is not routed to the others")
                time.sleep(0.1)
        self.services = []
        extra = self.settings(self.args.service)
        for i, home in ((0, 1), (1, 2)):
            p = self.proc(f"s{i}", self.h[f"s{i}"], [
                self.args.service, "--config", self.config, "--json",
                "--nats", self.nodes[home].url, "--service", SERVICE,
                *extra])
            p.wait_line("stderr", READY, deadline)
            self.services.append(p)
        wait_interest(self.nodes, f"kvx.req.{SERVICE}", 2, deadline)
        self.target = ["--nats", ",".join(n.url for n in self.nodes),
                       "--service", SERVICE]

    def start_zmq(self, deadline):
        self.services = []
        extra = self.settings(self.args.service)
        endpoints = []
        for i in range(2):
            host = self.h[f"s{i}"]
            endpoint = f"tcp://{host.addr}:{ZMQ_PORT}"
            # No CURVE: the lab's addresses exist only in its namespaces.
            p = self.proc(f"s{i}", host, [
                self.args.service, "--insecure", "--config", self.config,
                "--json", "--endpoint", endpoint, *extra])
            p.wait_line("stderr", r"listening on tcp://", deadline)
            self.services.append(p)
            endpoints.append(endpoint)
        self.target = ["--endpoint", ",".join(endpoints)]

    def host_cmd(self, calls):
        return [self.args.host, "--config", self.config, "--json",
                *self.target, "--threads", str(THREADS), "--batch",
                str(BATCH), "--timeout-ms", str(TIMEOUT_MS), "--calls",
                str(calls), "--fail-fast", "1", "--progress-ms", "50",
                "--min-answered-percent", "0",
                *self.settings(self.args.host)]

    def full_rate(self, deadline):
        """Answers per second of a short run without faults."""
        p = self.proc("calibration", self.h["c"], self.host_cmd(400))
        code, out = p.finish(deadline)
        s = last_json(out)
        if code != 0 or s["answered"] == 0:
            raise Failure(f"the run without faults failed: exit {code}, "
                          f"{s['answered']} answered; {out['stderr'][-3:]}")
        # The run's own figure counts its start (connections opened, the
        # service found) as calling time: with several connections that
        # start is a good part of so short a run, and a rate taken from it
        # alone plans too few calls (a host that ended before it was seen
        # back at full rate after the heal). The steady rate is taken from
        # its progress lines, between the first and the last.
        rate = s["answered"] / s["elapsed_s"]
        points = column_points(p.stamped["stderr"], "answered")
        if len(points) >= 3 and points[-1][0] > points[0][0]:
            rate = max(rate, (points[-1][1] - points[0][1]) /
                       (points[-1][0] - points[0][0]))
        return rate

    # ------------------------------------------------ cuts

    def cuts(self):
        """[(lab host, direction, peers)] of this case, whether a path
        from the host to a service remains during them, and who must
        notice the cut: "programs" (the host's or a service's own
        connection is cut), "servers" (only the servers see it) or
        "programs, then servers" (the host moves to another server, which
        then has to drop the stale subscription it routes to)."""
        h, case = self.h, self.args.case
        if case == "nats_client_host":
            return [(h["c"], "both", None)], False, "programs"
        if case == "nats_client_server":
            # The host's node may hold a service too (the host picks one of
            # its three servers at random): that service's subscription is
            # then one only the other servers can drop, and the one the
            # host moves to writes requests to it (so sends it no PING)
            # from the host's move on, until its write deadline drops it.
            node = node_of_host(self.nodes)
            return [(node.host, "both", None)], True, \
                "programs" if node is self.nodes[0] else \
                "programs, then servers"
        if case in ("nats_service_server", "nats_service_server_defaults"):
            # A node holding a service and none of the host's connections
            # where there is one: only the servers see that cut. The host
            # spreads its connections over its servers, so each node often
            # holds one: that connection then finds the cut by its pings
            # and moves, and its new server has to drop the stale route it
            # writes the moved requests to.
            mine = host_nodes(self.nodes)
            free = [n for n in self.nodes[1:] if n not in mine]
            node = free[0] if free else self.nodes[1]
            return [(node.host, "both", None)], True, \
                "servers" if free else "programs, then servers"
        if case == "nats_service_host":
            return [(h["s0"], "both", None)], True, "servers"
        if case == "zmq_one_service":
            return [(h["s0"], "both", None)], True, "programs"
        if case == "nats_one_way":
            return [(h["s0"], "out", None)], True, "servers"
        if case == "nats_split":
            return [(h["n1"], "both", [h["n0"], h["n2"]])], True, "servers"
        if case == "zmq_both":
            return [(h["s0"], "both", None), (h["s1"], "both", None)], \
                False, "programs"
        raise Failure(f"unknown case {case}")


    def probes(self, cuts):
        """[(from, to, whether the cut must stop it)]: each cut host seen
        from a host it is cut from, and for a cut from some peers only,
        from a host it is not cut from."""
        out = []
        for target, _, peers in cuts:
            cut_hosts = {c[0] for c in cuts}
            if peers:
                out.append((peers[0], target, True))
                others = [h for h in self.h.values()
                          if h is not target and h not in peers]
                out.append((others[0], target, False))
            else:
                seen_from = next(h for h in self.h.values()
                                 if h not in cut_hosts)
                out.append((seen_from, target, True))
        return out


def host_nodes(nodes):
    """The nodes holding any of the host's connections (an inbox
    subscription)."""
    return [n for n in nodes
            if any(any(sub.startswith("kvx.inbox.")
                       for sub in c.get("subscriptions_list", []))
                   for c in n.monitor("connz?subs=1").get("connections", []))]


def wall_clock():
    """The time of day (UTC) to the microsecond, as the servers' logs
    stamp their lines."""
    now = time.time()
    return time.strftime("%H:%M:%S", time.gmtime(now)) + \
        f".{int(now * 1e6) % 1000000:06d}"


def count_at(points, t):
    """A progress column's count by time t (the last line before it)."""
    best = 0
    for stamp, n in points:
        if stamp > t:
            break
        best = n
    return best


def rate_between(points, t0, t1):
    return (count_at(points, t1) - count_at(points, t0)) / (t1 - t0)


def back_to_full(points, t_heal, full, window=0.2, share=0.8):
    """Seconds from the heal until a `window` (from one progress line to
    the first at least `window` later) whose rate is `share` of `full`
    begins; None if none does."""
    for i, (t0, a0) in enumerate(points):
        if t0 < t_heal:
            continue
        later = [(t1, a1) for t1, a1 in points[i + 1:] if t1 - t0 >= window]
        if not later:
            break
        t1, a1 = later[0]
        if (a1 - a0) / (t1 - t0) >= share * full:
            return t0 - t_heal
    return None


def column_points(lines_with_times, column):
    """(monotonic time, count) of one column of the host's progress lines:
    "done", "answered" or "timed_out"."""
    rx = re.compile(r"^progress: (\d+)/\d+ calls, (\d+) answered, "
                    r"(\d+) timed out")
    index = {"done": 1, "answered": 2, "timed_out": 3}[column]
    return [(stamp, int(m.group(index))) for stamp, line in lines_with_times
            for m in [rx.search(line)] if m]


def first_after(procs, t):
    """Seconds from t to the first "lost the server/service" line of any
    of `procs` after it; None without one."""
    stamps = [stamp for p in procs for stamp, line in p.stamped["stderr"]
              if stamp >= t and LOST_LINE.search(line)]
    return min(stamps) - t if stamps else None


def case_run(run, args, row):
    check = Checks()
    deadline = time.monotonic() + 60
    (run.start_nats if run.kind == "nats" else run.start_zmq)(deadline)
    rate = run.full_rate(time.monotonic() + 30)
    plan_s = args.warm_s + args.cut_s + args.after_s
    # A quarter more than planned: the calibrated rate still runs below
    # the host's rate once warm (seen 2.5 s of the 6 s after the heal left
    # on 2 cores), and a host that ends early shows nothing of its return.
    calls = math.ceil(1.25 * rate * plan_s / THREADS)
    host = run.proc("host", run.h["c"], run.host_cmd(calls))
    host.wait_line("stderr", PROGRESS.pattern, time.monotonic() + 30)
    time.sleep(args.warm_s)
    cuts, path, noticed_by = run.cuts()
    detect_ms = {"programs": args.detect_ms,
                 "servers": args.server_detect_ms,
                 "programs, then servers":
                 args.detect_ms + args.server_detect_ms}[noticed_by]
    row["detect_ms"] = detect_ms
    row["noticed_by"] = noticed_by
    row["cut"] = ", ".join(
        f"{c[0].name}{'' if c[1] == 'both' else ' ' + c[1]}"
        + (f" from {'+'.join(p.name for p in c[2])}" if c[2] else "")
        for c in cuts)
    for target, direction, peers in cuts:
        target.cut(direction, peers)
    t_cut = time.monotonic()
    row["cut_wall"] = wall_clock()
    probes = run.probes(cuts)
    for src, dst, cut_off in probes:
        if src.reaches(dst) == cut_off:
            raise Failure(f"the cut is not as meant: {src.name} "
                          f"{'reaches' if cut_off else 'does not reach'} "
                          f"{dst.name}")
    time.sleep(max(0.0, t_cut + args.cut_s - time.monotonic()))
    run.lab.heal_all()
    t_heal = time.monotonic()
    row["heal_wall"] = wall_clock()
    for src, dst, _ in probes:
        if not src.reaches(dst, timeout=2):
            raise Failure(f"after the heal {src.name} does not reach "
                          f"{dst.name}")
    code, out = host.finish(t_heal + 60 + args.cut_s)
    t_end = time.monotonic()
    s = last_json(out)
    books = []
    for p in run.services:
        p.p.send_signal(signal.SIGTERM)
        scode, sout = p.finish(time.monotonic() + 15)
        books.append((p.name, scode, last_json(sout)))

    check(code == 0, f"host exit {code}")
    check_books(s, check, lost_bound=s["calls"])
    for name, scode, v in books:
        check_service(name, scode, v, check, lossless=False)
    lines = host.stamped["stderr"]
    points = column_points(lines, "answered")
    done = column_points(lines, "done")
    timed_out = column_points(lines, "timed_out")
    with open(os.path.join(args.workdir, "timeline.txt"), "w") as f:
        f.write("# seconds from the cut, calls done, answered, timed out "
                f"(the heal at {t_heal - t_cut:.3f} s; the cut at "
                f"{t_cut - run.began:.3f} s of the lab)\n")
        for (t, a), (_, d), (_, x) in zip(points, done, timed_out):
            f.write(f"{t - t_cut:.3f} {d} {a} {x}\n")
    full = rate_between(points, t_cut - 2.2, t_cut - 0.2)
    during = rate_between(points, t_cut, t_heal) / full if full else 0
    back = back_to_full(points, t_heal, full)
    modes = s["modes"]
    wait_ms = max(modes[m]["longest_wait_us"] for m in ("sync", "async")) / 1e3
    oneway_ms = modes["oneway"]["longest_wait_us"] / 1e3
    not_delivered = sum(modes[m]["not_delivered"] for m in ("sync", "async"))
    # Calls lost are those that timed out. Across the cut: at most those in
    # flight at it and those sent within the detection time after it (the
    # calls done by then plus one timeout and the margin: a call sent at
    # its end). Sent later, none may be lost until the heal; at the heal,
    # at most those in flight.
    settled = (detect_ms + TIMEOUT_MS + args.margin_ms) / 1000 + 0.1
    sent_detect = count_at(done, t_cut + settled) - count_at(done,
                                                                   t_cut)
    lost_cut = count_at(timed_out, t_heal) - count_at(timed_out, t_cut)
    lost_late = count_at(timed_out, t_heal) - \
        count_at(timed_out, min(t_heal, t_cut + settled))
    lost_heal = s["timed_out"] - count_at(timed_out, t_heal)
    lost_before = count_at(timed_out, t_cut)
    bound = IN_FLIGHT + sent_detect
    detect_host = first_after([host], t_cut)
    detect_any = first_after([host] + run.services, t_cut)
    row.update({
        "full_rate": round(full), "calls": s["calls"],
        "longest_wait_ms": round(wait_ms, 1),
        "longest_oneway_ms": round(oneway_ms, 1),
        "rate_during_cut": round(during, 3), "path": path,
        "back_after_heal_s": None if back is None else round(back, 2),
        "lost_cut": lost_cut, "lost_bound": bound,
        "lost_after_detection": lost_late, "lost_heal": lost_heal,
        "lost_before_cut": lost_before, "not_delivered": not_delivered,
        "detect_host_s": None if detect_host is None else
        round(detect_host, 2),
        "detect_any_s": None if detect_any is None else round(detect_any, 2),
        "host_ended_after_heal_s": round(t_end - t_heal, 1),
        "disconnects": s.get("transport", {}).get("disconnects"),
    })

    limit = TIMEOUT_MS + args.margin_ms
    check(wait_ms <= limit, f"a call waited {wait_ms:.1f} ms, more than its "
                            f"timeout {TIMEOUT_MS} ms + {args.margin_ms} ms")
    check(oneway_ms <= args.margin_ms,
          f"a one-way send took {oneway_ms:.1f} ms, more than "
          f"{args.margin_ms} ms")
    check(points and points[-1][0] >= t_heal + 1.2,
          "the host ended less than 1.2 s after the heal: too few calls "
          "left to see it back at full rate")
    check(back is not None and back <= 1.0,
          f"back at full rate ({full:.0f} answers/s) {back} s after the "
          "heal, more than 1 s")
    check(lost_before == 0, f"{lost_before} calls timed out before the cut")
    check(lost_cut <= bound,
          f"{lost_cut} calls timed out across the cut, more than {bound} "
          f"({IN_FLIGHT} in flight, {sent_detect} sent within "
          f"{detect_ms:.0f} ms of the cut)")
    check(lost_late == 0,
          f"{lost_late} calls timed out that were sent after the detection "
          f"time ({settled:.2f} s after the cut, until the heal)")
    check(lost_heal <= IN_FLIGHT,
          f"{lost_heal} calls timed out after the heal, more than the "
          f"{IN_FLIGHT} in flight")
    if path:
        check(during >= 0.5, f"{during:.0%} of the full rate during the cut "
                             "although a path existed")
    return check


TABLE_HEAD = ("| case | cut | longest wait | longest one-way | rate during "
              "cut | back after heal | lost across cut / bound | of them "
              "sent after detection | lost after heal | not delivered | "
              "detected (host / any) | full rate |")


def table_line(row):
    def f(v, unit=""):
        return "-" if v is None else f"{v}{unit}"
    return (f"| {row['case']} | {row.get('cut', '-')} | "
            f"{f(row.get('longest_wait_ms'), ' ms')} | "
            f"{f(row.get('longest_oneway_ms'), ' ms')} | "
            f"{f(row.get('rate_during_cut'))} | "
            f"{f(row.get('back_after_heal_s'), ' s')} | "
            f"{f(row.get('lost_cut'))} / {f(row.get('lost_bound'))} | "
            f"{f(row.get('lost_after_detection'))} | "
            f"{f(row.get('lost_heal'))} | "
            f"{f(row.get('not_delivered'))} | "
            f"{f(row.get('detect_host_s'), ' s')} / "
            f"{f(row.get('detect_any_s'), ' s')} | "
            f"{f(row.get('full_rate'), '/s')} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    ap.add_argument("host")
    ap.add_argument("service")
    ap.add_argument("config_dir")
    ap.add_argument("workdir")
    ap.add_argument("--cut-s", type=float, default=8.0)
    ap.add_argument("--margin-ms", type=float, default=50.0)
    ap.add_argument("--detect-ms", type=float, default=None)
    ap.add_argument("--server-detect-ms", type=float,
                    default=SERVER_DETECT_MS)
    ap.add_argument("--server-debug", action="store_true")
    ap.add_argument("--no-server-net", action="store_true")
    ap.add_argument("--warm-s", type=float, default=4.0)
    ap.add_argument("--after-s", type=float, default=6.0)
    args = ap.parse_args()
    kind = "nats" if args.case.startswith("nats_") else "zmq"
    if args.detect_ms is None:
        args.detect_ms = DETECT_MS[kind]
    # A SIGTERM (ctest's timeout, an operator) ends the run through its
    # cleanup; a SIGKILL leaves namespaces the next run removes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    row = {"case": args.case + ("" if args.cut_s == 8 else
                                f" ({args.cut_s:g} s)"), "cut_s": args.cut_s,
           "margin_ms": args.margin_ms, "detect_ms": args.detect_ms}
    run = None
    try:
        run = Run(args)
        row["settings"] = run.settings(args.host)
        failures = case_run(run, args, row)
    except netlab.NoPrivileges as e:
        print(f"FAILED: {e}")
        return 1
    except (Failure, netlab.LabError) as e:
        failures = [str(e)]
    finally:
        if run is not None:
            run.close()
    print(TABLE_HEAD)
    print(table_line(row))
    with open(os.path.join(args.workdir, "row.json"), "w") as f:
        json.dump(row, f)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if run is not None:
            for p in run.procs:
                tail = [line for _, line in p.stamped["stderr"]
                        if not line.startswith("progress:")][-4:]
                if tail:
                    print(f"{p.name} stderr ends: " + " | ".join(tail))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
