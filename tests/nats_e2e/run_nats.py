#!/usr/bin/python3
"""End-to-end runs of commagent-host and commagent-service on NATS.

Usage: run_nats.py SCENARIO HOST SERVICE CONFIG WORKDIR
SCENARIO is one of:
  cluster      3 routed nodes, a service on each, a host with the three
               URLs and 8 callers mixing sync, async and one-way calls; the
               node the host is connected to is killed (SIGKILL) mid-run.
               Only calls in flight through it may go unanswered, the host
               is back at full rate within 0.5 s (from its progress lines),
               and the books balance.
  join_leave   3 services; mid-run a 4th starts and the first is stopped
               with SIGTERM. The new one serves a share, the drained one
               answers every request it took, and no call is lost.
  no_responders
               no service: the host exits 4 at start within
               connect_timeout_ms, with a line naming the subject; a
               service that starts meanwhile is found.
  no_responders_fail_fast
               the same with fail_fast: every call is answered at once.
  refusals     NKey users with per-role permissions (examples/nats/
               secure.conf, keys made now): an unknown key and a missing
               permission are refused with exit 4 and a line saying why;
               the permitted pair runs.
  creds        credentials files (user JWT and seed) on a server in
               operator mode, the operator, account and users made now:
               the pair with its roles' JWTs runs; a JWT of an unknown
               account, a seed not of its JWT and a role's missing
               permission are refused with exit 4.
  tls          a server requiring TLS with client certificates (made now
               with openssl): host and service connect and run; a client
               that does not trust the server's CA, and one without a
               certificate, are refused with exit 4.
  hostile      an authenticated peer allowed to publish to the host's
               inbox sends garbage, stray answers and fake no-responder
               statuses there: each is counted as rejected or unmatched,
               no wrong answer, nothing leaked.
  deputy       two hosts behind one service (examples/nats/secure.conf
               with a second host): host-1's key has the service answer
               into host-2's calls; host-2 gets no wrong answer, every call
               answered, and counts those answers as forged.
  first_connect
               host and service started before their server get in when it
               comes; SIGTERM ends a service that is connecting at once.
  node_service the Node.js service of examples/nats_node (its packages
               installed by `npm ci` from its lock file into WORKDIR) under
               secure.conf: every call answered, the books balance.
  bad_input    every bad <transport kind="nats"> attribute and command line
               override: exit 2 and a line naming it.
Every server listens on 127.0.0.1 only; every wait is bounded; servers and
programs are stopped on the way out.
"""
import sys

# The modules this run imports (its own, the examples' and the ZeroMQ
# runs') leave no compiled files in the source tree.
sys.dont_write_bytecode = True

import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "support"))

import natsrig  # noqa: E402
# The service's stop and books, the refusal check and the wire codec are
# the end-to-end runs' shared ones.
from e2e import (  # noqa: E402
    Failure, check_message_books, check_refused, check_service_books,
    stop_service as stop_service_proc, wire)

DEADLINE_S = 90
SANITIZED = os.environ.get("KVX_SANITIZED") == "1"
SERVICE = "e2e"  # the configuration's service name


def last_json(out):
    """The JSON summary of a program's finished output; failing with its
    last lines on standard error when there is none."""
    lines = out["stdout"] if isinstance(out, dict) else out
    try:
        return natsrig.last_json(lines)
    except Failure:
        err = out.get("stderr", []) if isinstance(out, dict) else []
        raise Failure("no JSON summary; standard error ends: " +
                      " | ".join(err[-6:]))


def field(d, *path):
    """d[path...], failing with the keys there are when one is missing."""
    for key in path:
        if not isinstance(d, dict) or key not in d:
            raise Failure(f"no {'.'.join(path)} in the summary; keys: "
                          f"{sorted(d) if isinstance(d, dict) else d}")
        d = d[key]
    return d


class Checks(list):
    def __call__(self, ok, what):
        if not ok:
            self.append(what)


def check_books(s, failures, lost_bound=0):
    """The host's books: no message alive, no wrong answer, every call
    accounted for; at most `lost_bound` calls unanswered."""
    check = failures
    check(s["problems"] == [], f"problems {s['problems']}")
    check_message_books(s, check)
    check(s["pipe"] == "transport", "the host did not use the transport")
    for name in ("sync", "async"):
        m = s["modes"][name]
        check(m["answered"] + m["timed_out"] + m["send_failed"] +
              m["not_delivered"] + m["wrong"] == m["calls"],
              f"{name}: calls do not add up")
    lost = s["timed_out"] + sum(s["modes"][m]["not_delivered"] +
                                s["modes"][m]["send_failed"]
                                for m in ("sync", "async"))
    check(lost <= lost_bound,
          f"{lost} calls unanswered, at most {lost_bound} may be")
    return lost


def check_service(name, code, v, failures, lossless=True):
    check_service_books(v, code, failures, who=name)
    st = field(v, "stage")
    took = st["sync_requests"] + st["async_requests"]
    if lossless:
        failures(st["answered"] == took and st["dropped"] == 0,
                 f"{name}: took {took} requests, answered {st['answered']}, "
                 f"dropped {st['dropped']}")
    return took


AUTH_OPTIONS = ("--nkey-seed", "--creds", "--tls-cert")


def unauthenticated(extra):
    """--insecure when `extra` gives no way to authenticate: the programs
    refuse the bus without one unless told to accept the risk."""
    return [] if any(a in AUTH_OPTIONS for a in extra) else ["--insecure"]


def service_cmd(service, config, urls, *extra):
    return [service, "--config", config, "--nats", urls, "--service",
            SERVICE, "--json", *unauthenticated(extra), *extra]


def host_cmd(host, config, urls, *extra):
    return [host, "--config", config, "--nats", urls, "--service", SERVICE,
            "--json", *unauthenticated(extra), *extra]


READY = r"ready: serving kvx\.req\."


def wait_answered(h, n, deadline):
    """Until the host's progress lines say `n` calls were answered."""
    while True:
        m = h.wait_line("stderr", r"^progress: .*?(\d+) answered", deadline)
        if int(m.group(1)) >= n:
            return


def stop_service(p, deadline):
    """SIGTERM; the exit code and the summary (failing with the end of
    standard error when there is none)."""
    try:
        return stop_service_proc(p, deadline)
    except Failure:
        return p.p.returncode, last_json(p.seen)


def interest(node, subject):
    """Subscriptions to `subject` the node knows of: its own clients', and
    one for each route that told it of one (a route carries a subject's
    interest once, however many subscribe behind it)."""
    local = sum(c.get("subscriptions_list", []).count(subject)
                for c in node.monitor("connz?subs=1").get("connections", []))
    routed = sum(1 for r in node.monitor("routez?subs=1").get("routes", [])
                 if subject in (r.get("subscriptions_list") or []))
    return local + routed


def wait_interest(nodes, subject, count, deadline):
    while True:
        seen = [interest(n, subject) for n in nodes]
        if all(c >= count for c in seen):
            return
        if time.monotonic() > deadline:
            raise Failure(f"{subject}: the nodes know of {seen} "
                          f"subscriptions, {count} expected")
        time.sleep(0.02)


def host_connections(node):
    """The node's connections holding a host's inbox subscriptions."""
    return [c for c in node.monitor("connz?subs=1").get("connections", [])
            if any(s.startswith("kvx.inbox.") for s in
                   c.get("subscriptions_list", []))]


def node_of_host(nodes):
    """The node holding the host's inbox subscriptions: all of its
    connections join the server its first one reached, so that a fault
    between nodes touches them as it would one connection."""
    held = [n for n in nodes if host_connections(n)]
    if not held:
        raise Failure("no node has the host's inbox subscription")
    if len(held) > 1:
        raise Failure(f"the host's connections are spread over "
                      f"{len(held)} nodes")
    return held[0]


# ------------------------------------------------------------ cluster

def full_rate_after(points, t_kill, window=0.1, share=0.8):
    """(rate before, seconds from the kill until the rate over `window`
    is back to `share` of it, None if never)."""
    before = [(t, a) for t, a in points if t_kill - 1.0 <= t <= t_kill]
    if len(before) < 5:
        raise Failure(f"too few progress lines before the kill: {before}")
    rates = []
    for (t0, a0), (t1, a1) in zip(before, before[1:]):
        rates.append((a1 - a0) / (t1 - t0))
    full = statistics.median(rates)
    after = [(t, a) for t, a in points if t >= t_kill]
    for i, (t0, a0) in enumerate(after):
        for t1, a1 in after[i + 1:]:
            if t1 - t0 >= window:
                if (a1 - a0) / (t1 - t0) >= share * full:
                    return full, t0 - t_kill
                break
    return full, None


def run_cluster(host, service, config, rig, deadline):
    check = Checks()
    nodes = rig.cluster(3)
    svcs = []
    for i, n in enumerate(nodes):
        p = rig.proc(f"service {i}", service_cmd(service, config, n.url))
        p.wait_line("stderr", READY, deadline)
        svcs.append(p)
    wait_interest(nodes, f"kvx.req.{SERVICE}", 3, deadline)
    urls = ",".join(n.url for n in nodes)
    # A timeout short enough that a caller waiting for a lost call is back
    # within the 0.5 s, long enough that no call times out for slowness.
    timeout_ms = 150 if not SANITIZED else 400
    calls = 2500 if not SANITIZED else 1200
    h = rig.proc("host", host_cmd(host, config, urls, "--calls", str(calls),
                                  "--timeout-ms", str(timeout_ms),
                                  "--progress-ms", "20",
                                  "--min-answered-percent", "0"))
    # Mid-run: the workload makes 8 * calls calls; about a third of them.
    target = 8 * calls // 3
    wait_answered(h, target, deadline)
    victim = node_of_host(nodes)
    held = len(host_connections(victim))
    check(held == 4, f"the host's default 4 connections: {held} on its node")
    t_kill = time.monotonic()
    victim.kill()
    code, out = h.finish(deadline)
    s = last_json(out)
    books = []
    for i, p in enumerate(svcs):
        books.append((p.name, *stop_service(p, deadline)))

    check(code == 0, f"host exit {code}")
    batch = 3  # the configuration's async_batch
    in_flight = 8 * batch
    lost = check_books(s, check, lost_bound=in_flight)
    t = field(s, "transport")
    check(field(t, "disconnects") >= 1, "the host saw no disconnection")
    check(field(t, "reconnects") >= 1, "the host did not reconnect")
    points = natsrig.progress_points(h.stamped["stderr"])
    full, back = full_rate_after(points, t_kill)
    limit = 0.5 if not SANITIZED else 2.0
    check(back is not None and back <= limit,
          f"the host was back at full rate ({full:.0f} answers/s) after "
          f"{back} s, more than {limit} s")
    survivors = 0
    for name, scode, v in books:
        took = check_service(name, scode, v, check, lossless=False)
        check(took > 0, f"{name} took no request")
        survivors += took
    print(f"cluster: killed {victim.name} (the host's node) after "
          f"{target} answers; calls in flight lost: {lost} (at most "
          f"{in_flight} in flight); full rate {full:.0f} answers/s, back "
          f"to it {back if back is None else round(back, 3)} s after the "
          f"kill; {s['answered']} of {s['calls']} calls answered")
    return check, s


# ------------------------------------------------------------ join, leave

def run_join_leave(host, service, config, rig, deadline):
    check = Checks()
    server = rig.server("server").start()
    url = server.url
    svcs = []
    for i in range(3):
        # The one that leaves answers after 20 ms, so that it holds
        # requests when it is told to stop: its drain must answer them.
        slow = ["--delay-us", "20000", "--jitter-us", "0"] if i == 0 else []
        p = rig.proc(f"service {i}", service_cmd(service, config, url,
                                                 *slow))
        p.wait_line("stderr", READY, deadline)
        svcs.append(p)
    calls = 2500 if not SANITIZED else 500
    h = rig.proc("host", host_cmd(host, config, url, "--calls", str(calls),
                                  "--progress-ms", "50"))
    total = 8 * calls
    wait_answered(h, total // 5, deadline)
    fourth = rig.proc("service 3 (joined)", service_cmd(service, config, url))
    fourth.wait_line("stderr", READY, deadline)
    # The leaver goes once the newcomer is in the queue group for a while.
    wait_answered(h, total // 2, deadline)
    leave_code, leaver = stop_service(svcs[0], deadline)
    code, out = h.finish(deadline)
    s = last_json(out)
    check(code == 0, f"host exit {code}")
    check_books(s, check, lost_bound=0)
    took = {}
    took[svcs[0].name] = check_service(svcs[0].name + " (drained)",
                                       leave_code, leaver, check)
    for p in svcs[1:] + [fourth]:
        scode, v = stop_service(p, deadline)
        took[p.name] = check_service(p.name, scode, v, check)
    served = sum(took.values())
    share = took[fourth.name] / served if served else 0
    # It ran for about the second half: a quarter of that is an eighth.
    check(share >= 0.05, f"the joined service took {share:.1%} of the "
                         "requests")
    check(took[svcs[0].name] > 0, "the drained service took no request")
    print(f"join_leave: requests taken {took}; the joined one "
          f"{share:.1%}; drained one exit {leave_code}; "
          f"{s['timed_out']} calls timed out")
    return check, s


# ------------------------------------------------------------ no responders

def run_no_responders(host, service, config, rig, deadline, fail_fast):
    if not fail_fast:
        return run_nobody_serves(host, service, config, rig, deadline)
    check = Checks()
    server = rig.server("server").start()
    calls, timeout_ms, threads = 20, 60, 2
    start = time.monotonic()
    h = rig.proc("host", host_cmd(host, config, server.url, "--calls",
                                  str(calls), "--threads", str(threads),
                                  "--timeout-ms", str(timeout_ms),
                                  "--oneway", "0", "--no-progress",
                                  "--min-answered-percent", "0",
                                  "--fail-fast", "1"))
    code, out = h.finish(deadline)
    elapsed = time.monotonic() - start
    s = last_json(out)
    check(code == 0, f"host exit {code}: {out['stderr'][-3:]}")
    check_books(s, check, lost_bound=calls * threads)
    t = field(s, "transport")
    made = threads * calls
    no_resp = field(t, "no_responders")
    # Async calls go out in batches; every request is one publish.
    check(no_resp == made,
          f"{no_resp} no-responder statuses counted for {made} calls")
    check(s["answered"] == 0, f"{s['answered']} calls answered by nobody")
    nd = sum(s["modes"][m]["not_delivered"] for m in ("sync", "async"))
    check(nd == made, f"fail_fast: {nd} of {made} calls told at once")
    # Each call at once: far less than one timeout per call.
    check(s["elapsed_s"] < made * timeout_ms / 1000 / threads / 4,
          f"fail_fast: the run took {s['elapsed_s']:.2f} s")
    # The callers' longest wait counts the calls told at once too: held
    # some time, never a timeout.
    for m in ("sync", "async"):
        waited = s["modes"][m]["longest_wait_us"]
        check(0 < waited < timeout_ms * 1000,
              f"{m}: longest wait {waited} us with every call told at once")
    print(f"no_responders (fail_fast 1): {made} calls, "
          f"{no_resp} counted without responders, {nd} answered at once, "
          f"{s['timed_out']} timed out, run {elapsed:.2f} s")
    return check, s


def run_nobody_serves(host, service, config, rig, deadline):
    """Without fail_fast a name nobody serves is found at start: the host
    exits 4 within connect_timeout_ms with a line naming the subject and
    what to check, having made no call. A service that starts within that
    time is found, and the run goes on."""
    check = Checks()
    server = rig.server("server").start()
    timeout_ms = 1000
    args = ["--calls", "20", "--threads", "2", "--no-progress",
            "--connect-timeout-ms", str(timeout_ms)]
    start = time.monotonic()
    code, out = rig.proc("host", host_cmd(host, config, server.url,
                                          *args)).finish(deadline)
    elapsed = time.monotonic() - start
    lines = out["stderr"] + out["stdout"]
    said = [line for line in lines
            if f"nobody serves kvx.req.{SERVICE}" in line and
            f"--service {SERVICE}" in line]
    check(code == 4, f"nobody serving: exit {code}, expected 4; "
                     f"{lines[-3:]}")
    check(said, f"no line names kvx.req.{SERVICE} and what to check: "
                f"{lines[-3:]}")
    # The programs' start (the plug-in loaded, the connection made) is
    # within a second here, sanitized within a few.
    slack = 1.5 if not SANITIZED else 6
    check(elapsed < timeout_ms / 1000 + slack,
          f"nobody serving: exit after {elapsed:.2f} s")
    # A service that joins while the host waits: found, every call made.
    h = rig.proc("host (service late)", host_cmd(
        host, config, server.url, *args[:-1], str(4 * timeout_ms)))
    h.wait_line("stderr", r"connected to .*answers to", deadline)
    time.sleep(0.3)
    svc = rig.proc("service", service_cmd(service, config, server.url))
    code2, out2 = h.finish(deadline)
    s = last_json(out2)
    scode, v = stop_service(svc, deadline)
    check(code2 == 0, f"service late: exit {code2}: {out2['stderr'][-3:]}")
    check_books(s, check)
    check_service("service", scode, v, check)
    print(f"no_responders (fail_fast 0): exit {code} after {elapsed:.2f} s: "
          f"{said[0] if said else lines[-1:]}; with the service 0.3 s late: "
          f"exit {code2}, {s['answered']} of {s['calls']} answered")
    return check, s


# ------------------------------------------------------------ refusals

def expect_refused(rig, name, command, pattern, deadline, rows, check,
                   what, code=4):
    exit_code, said, _ = check_refused(
        what, command, code, [pattern], check,
        within_s=max(1, deadline - time.monotonic()),
        streams=("stderr", "stdout"), strip_urls=True)
    rows.append((what, f"exit {exit_code}: {said}"))


def secure_server(rig, service):
    """The documented secure configuration with keys made now (the host's
    and the service's by `commagent-service nkeygen --public-only`, as the
    README does); the host's inbox is host-1 and the service is named echo
    there."""
    keys = {role: natsrig.user(rig, role) for role in ("stranger", "host2")}
    for role in ("host", "service"):
        keys[role] = natsrig.program_user(rig, service, role)
    env = {"KVX_HOST_NKEY": keys["host"][1],
           "KVX_SERVICE_NKEY": keys["service"][1]}
    server = rig.server("secure", env=env,
                        conf=os.path.join(natsrig.ROOT, "examples", "nats",
                                          "secure.conf")).start()
    return server, keys


def run_permitted(rig, service_command, host_command, what, deadline,
                  rows, check):
    """The pair a security scenario lets in: the service started and ready,
    the host run to its end with its exit, its books and a row checked.
    Returns the service, still running, and the host's summary."""
    svc = rig.proc("service", service_command)
    svc.wait_line("stderr", READY, deadline)
    h = rig.proc("host", host_command)
    code, out = h.finish(deadline)
    s = last_json(out)
    check(code == 0, f"{what}: exit {code}: {out['stderr'][-3:]}")
    check_books(s, check)
    rows.append((what, f"exit {code}, {s['answered']} of {s['calls']} calls "
                       "answered"))
    return svc, s


def end_security(svc, deadline, rows, check, s):
    """A security scenario's end: the permitted service stopped and its
    books checked, then each row printed. Returns (check, s) for main."""
    code, v = stop_service(svc, deadline)
    check_service("service", code, v, check)
    for what, happened in rows:
        print(f"security: {what}: {happened}")
    return check, s


def run_refusals(host, service, config, rig, deadline):
    check = Checks()
    rows = []
    server, keys = secure_server(rig, service)
    url = server.url
    svc_args = ["--nats", url, "--service", "echo"]

    def host_args(inbox="host-1"):
        return ["--nats", url, "--service", "echo", "--inbox", inbox,
                "--calls", "40", "--threads", "2", "--no-progress"]

    # The permitted pair runs.
    svc, s = run_permitted(
        rig, [service, "--config", config, "--json", "--nkey-seed",
              keys["service"][0], *svc_args],
        [host, "--config", config, "--json", "--nkey-seed", keys["host"][0],
         *host_args()],
        "host and service with their own keys", deadline, rows, check)

    auth = r"authori[sz]ation|credential|refused|nkey"
    perm = r"permission"
    # (name, command, what the refusal says, the row)
    refusals = [
        ("stranger host",
         [host, "--config", config, "--nkey-seed", keys["stranger"][0],
          *host_args()],
         auth, "host with a key the server does not know"),
        ("stranger service",
         [service, "--config", config, "--nkey-seed", keys["stranger"][0],
          *svc_args],
         auth, "service with a key the server does not know"),
        ("anonymous host",
         [host, "--config", config, "--insecure", *host_args()],
         auth, "host with no key, given --insecure"),
        ("host on another inbox",
         [host, "--config", config, "--nkey-seed", keys["host"][0],
          *host_args("host-2")],
         perm, "host subscribing to an inbox not its own"),
        ("service of another name",
         [service, "--config", config, "--nkey-seed", keys["service"][0],
          "--nats", url, "--service", "other"],
         perm, "service subscribing to a service name not its own"),
        ("host's key as a service",
         [service, "--config", config, "--nkey-seed", keys["host"][0],
          *svc_args],
         perm, "service with the host's key (no subscribe permission)"),
    ]
    for name, cmd, says, row in refusals:
        expect_refused(rig, name, cmd, says, deadline, rows, check, row)
    # Without a key and without --insecure neither program tries the bus.
    for name, cmd in (("host", [host, "--config", config, *host_args()]),
                      ("service", [service, "--config", config,
                                   *svc_args])):
        expect_refused(rig, f"{name} with no key", cmd,
                       r"without authentication.*--insecure", deadline, rows,
                       check, f"{name} with no key and no --insecure",
                       code=2)
    check_queue_group_pinned(server, keys["service"][2], rows, check)
    code, v = stop_service(svc, deadline)
    check_service("service", code, v, check)
    check_answers_refused(host, service, config, rig, deadline, rows, check)
    for what, happened in rows:
        print(f"security: {what}: {happened}")
    return check, s


def check_answers_refused(host, service, config, rig, deadline, rows, check):
    """A service whose user may not publish answers (no allow_responses):
    each answer the server refuses is counted as refused, never as an
    answer; the host's calls time out."""
    keys = {r: natsrig.user(rig, f"mute-{r}") for r in ("host", "service")}
    conf = natsrig.write(rig, "mute.conf", f"""
authorization {{
  users = [
    {{ nkey: {keys['host'][1]}
       permissions: {{ publish: ["kvx.req.>", "kvx.reg.>"],
                       subscribe: ["kvx.inbox.host-1.>"] }} }}
    {{ nkey: {keys['service'][1]}
       permissions: {{ publish: {{ deny: [">"] }},
                       subscribe: ["kvx.req.echo echo", "kvx.reg.echo"] }} }}
  ]
}}
""")
    server = rig.server("mute", conf=conf).start()
    svc = rig.proc("mute service", [
        service, "--config", config, "--json", "--nats", server.url,
        "--service", "echo", "--nkey-seed", keys["service"][0]])
    svc.wait_line("stderr", READY, deadline)
    code, out = rig.proc("host to a mute service", [
        host, "--config", config, "--json", "--nats", server.url,
        "--service", "echo", "--inbox", "host-1", "--nkey-seed",
        keys["host"][0], "--calls", "10", "--threads", "2", "--oneway", "0",
        "--timeout-ms", "100", "--min-answered-percent", "0",
        "--no-progress"]).finish(deadline)
    s = last_json(out)
    scode, v = stop_service(svc, deadline)
    calls = s["calls"]
    check(s["answered"] == 0 and s["timed_out"] == calls,
          f"a mute service: {s['answered']} answered, {s['timed_out']} "
          f"timed out of {calls}")
    check(v["answers"] == 0 and v["answers_refused"] == calls,
          f"a mute service counted {v['answers']} answers and "
          f"{v['answers_refused']} refused for {calls} calls")
    rows.append(("service whose answers the server refuses",
                 f"host exit {code}, {s['answered']} of {calls} answered; "
                 f"the service: {v['answers']} answers, "
                 f"{v['answers_refused']} refused"))


def check_queue_group_pinned(server, service_seed, rows, check):
    """The service's credential may take requests only in its own queue
    group: a plain subscription (which would see every request) and one in
    another group are refused by the server; its own group is not."""
    cases = [("a plain subscription", None, False),
             ("another queue group", "thief", False),
             ("its own queue group", "echo", True)]
    for what, queue, allowed in cases:
        c = natsrig.RawClient(server.port, seed=service_seed,
                              name=f"queue-{queue}")
        try:
            c.sub("kvx.req.echo", 1, queue=queue)
            try:
                c.ping()
                refused = None
            except Failure as e:
                refused = str(e)
        finally:
            c.close()
        rows.append((f"service's key subscribing to kvx.req.echo in {what}",
                     f"refused: {refused}" if refused else "allowed"))
        check((refused is None) == allowed,
              f"service's key, {what}: "
              f"{'refused' if refused else 'allowed'}, expected "
              f"{'allowed' if allowed else 'refused'}")
        if refused:
            check("ermission" in refused,
                  f"{what}: refused without a permission error: {refused}")


# ------------------------------------------------------------ first connect

def run_first_connect(host, service, config, rig, deadline):
    """The first connect is retried every reconnect_wait_ms until
    connect_timeout_ms: a service and a host started before their server
    get in once it listens; a service given SIGTERM while it connects (to
    a listener that never speaks NATS) ends at once."""
    check = Checks()
    server = rig.server("late")  # its ports chosen, not started yet
    svc = rig.proc("service", service_cmd(service, config, server.url,
                                          "--connect-timeout-ms", "8000",
                                          "--report-every", "20",
                                          "--verbose"))
    h = rig.proc("host", host_cmd(host, config, server.url, "--calls", "50",
                                  "--threads", "2", "--no-progress",
                                  "--connect-timeout-ms", "8000"))
    time.sleep(0.5)
    check(svc.p.poll() is None and h.p.poll() is None,
          "a program gave up before its server started")
    server.start()
    svc.wait_line("stderr", READY, deadline)
    code, out = h.finish(deadline)
    s = last_json(out)
    scode, v = stop_service(svc, deadline)
    check(code == 0, f"host exit {code}: {out['stderr'][-3:]}")
    check_books(s, check)
    check_service("service", scode, v, check)
    # --report-every and --verbose on the bus, as over ZeroMQ.
    lines = svc.seen["stderr"]
    took = v["stage"]["sync_requests"] + v["stage"]["async_requests"] + \
        v["stage"]["oneway_consumed"]
    reports = [line for line in lines if re.fullmatch(r"requests: \d+", line)]
    check(len(reports) == took // 20 and took >= 20,
          f"{len(reports)} progress lines for {took} requests")
    check(any(line.startswith('registration from "nats-e2e", server key '
                              '"e2e#43"') for line in lines),
          f"no registration line with --verbose: {lines[-4:]}")
    # A listener that takes the connection and never sends INFO.
    mute = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    try:
        url = f"nats://127.0.0.1:{mute.getsockname()[1]}"
        p = rig.proc("service (connecting)", service_cmd(
            service, config, url, "--connect-timeout-ms", "20000"))
        time.sleep(0.5)
        check(p.p.poll() is None, "the service ended before the signal")
        t0 = time.monotonic()
        p.p.send_signal(signal.SIGTERM)
        code2, out2 = p.finish(deadline)
        took = time.monotonic() - t0
    finally:
        mute.close()
    limit = 0.5 if not SANITIZED else 2.0
    check(code2 == 0 and took < limit,
          f"SIGTERM while connecting: exit {code2} after {took:.2f} s "
          f"(at most {limit} s): {out2['stderr'][-2:]}")
    check(any("stopped on signal" in line for line in out2["stderr"]),
          f"no line says it stopped: {out2['stderr'][-2:]}")
    print(f"first_connect: host and service in once the server started "
          f"0.5 s late ({s['answered']} of {s['calls']} answered); SIGTERM "
          f"while connecting: exit {code2} after {took:.3f} s")
    return check, s


# ------------------------------------------------------------ node service

NODE_SERVICE = os.path.join(natsrig.ROOT, "examples", "nats_node")


def install_node_service(rig, deadline):
    """The Node.js service's packages, as its lock file pins them, installed
    with `npm ci` into the run's own folder (never into the source tree):
    the folder whose node_modules the service is run with."""
    where = rig.path("node")
    os.makedirs(where, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copy(os.path.join(NODE_SERVICE, name), where)
    npm = shutil.which("npm")
    if npm is None:
        raise Failure("npm is not installed (scripts/install-deps installs "
                      "it)")
    r = subprocess.run([npm, "ci", "--no-audit", "--no-fund",
                        "--loglevel=error"], cwd=where, capture_output=True,
                       text=True, timeout=max(5, deadline - time.monotonic()))
    if r.returncode != 0:
        raise Failure(f"npm ci: exit {r.returncode}: {r.stderr[-400:]}")
    return os.path.join(where, "node_modules")


def run_node_service(host, service, config, rig, deadline):
    """examples/nats_node/service.js, written with the `nats` npm package
    from docs/wire.md, under examples/nats/secure.conf: the host's calls
    all answered with their own answers, its one-way sends consumed, its
    registration heard, and nothing refused."""
    check = Checks()
    modules = install_node_service(rig, deadline)
    server, keys = secure_server(rig, service)
    env = dict(os.environ, NODE_PATH=modules)
    node = shutil.which("node") or "/usr/bin/node"
    cmd = [node, os.path.join(NODE_SERVICE, "service.js"), "--servers",
           server.url, "--service", "echo", "--nkey-seed",
           keys["service"][0]]
    svc = natsrig.StampedProc("node service", cmd, env=env)
    rig.procs.append(svc)
    svc.wait_line("stderr", r"ready: serving kvx\.req\.echo", deadline)
    calls = 400 if not SANITIZED else 100
    code, out = rig.proc("host", [
        host, "--config", config, "--json", "--nats", server.url,
        "--service", "echo", "--inbox", "host-1", "--nkey-seed",
        keys["host"][0], "--calls", str(calls), "--threads", "4",
        "--no-progress"]).finish(deadline)
    s = last_json(out)
    scode, v = stop_service(svc, deadline)
    check(code == 0, f"host exit {code}: {out['stderr'][-3:]}")
    check_books(s, check)
    check(s["answered"] == s["calls"],
          f"{s['answered']} of {s['calls']} calls answered")
    m = s["modes"]
    check(scode == 0, f"node service exit {scode}")
    check(v["sync"] == m["sync"]["calls"] and
          v["async"] == m["async"]["calls"] and
          v["oneway"] == m["oneway"]["sends"] and
          v["answers"] == s["calls"],
          f"the node service saw {v}; the host made {m}")
    check(v["registrations"] >= 1 and v["refused"] == {} and
          v["other"] == 0 and v["no_reply"] == 0,
          f"the node service: {v}")
    print(f"node_service: {s['answered']} of {s['calls']} calls answered, "
          f"{v['oneway']} one-way sends consumed, {v['registrations']} "
          f"registrations heard; the service's books {v}")
    return check, s


# ------------------------------------------------------------ deputy

def run_deputy(host, service, config, rig, deadline):
    """Two hosts behind one echo service under examples/nats/secure.conf
    (a second host user added as its comments say). host-1's credential
    publishes requests whose reply subjects name host-2's calls, as host-2
    made them before reply tokens (kvx.inbox.host-2.0.<id>.<mode>, ids from
    1) and with a made-up token; the service answers them into host-2's
    inbox, as allow_responses lets it. host-2 must get no wrong answer, every
    call answered, and count what came without its token as forged."""
    check = Checks()
    rows = []
    keys = {role: natsrig.user(rig, role) for role in ("host", "host2",
                                                       "service")}
    text = open(os.path.join(natsrig.ROOT, "examples", "nats",
                             "secure.conf")).read()
    block = re.search(r"\n    \{\n      nkey: \$KVX_HOST_NKEY\n.*?\n    \}",
                      text, re.S)
    if block is None:
        raise Failure("secure.conf: no host user block to copy")
    second = block.group(0).replace("$KVX_HOST_NKEY", "$KVX_HOST2_NKEY") \
        .replace("kvx.inbox.host-1.>", "kvx.inbox.host-2.>")
    conf = natsrig.write(rig, "two-hosts.conf",
                         text.replace(block.group(0),
                                      block.group(0) + second))
    env = {"KVX_HOST_NKEY": keys["host"][1],
           "KVX_HOST2_NKEY": keys["host2"][1],
           "KVX_SERVICE_NKEY": keys["service"][1]}
    server = rig.server("secure", env=env, conf=conf).start()
    url = server.url
    svc = rig.proc("service", [service, "--config", config, "--json",
                               "--nats", url, "--service", "echo",
                               "--nkey-seed", keys["service"][0],
                               "--delay-us", "20000", "--jitter-us", "0"])
    svc.wait_line("stderr", READY, deadline)
    calls = 50 if not SANITIZED else 25
    victim = rig.proc("host-2", [
        host, "--config", config, "--json", "--nats", url, "--service",
        "echo", "--inbox", "host-2", "--nkey-seed", keys["host2"][0],
        "--calls", str(calls), "--sync", "50", "--async", "50",
        "--oneway", "0", "--no-progress"])
    victim.wait_line("stderr", r"connected to .*answers to", deadline)
    attacker = natsrig.RawClient(server.port, seed=keys["host"][2],
                                 name="host-1")
    # Each program's connection carries its name on the server's monitor.
    names = [c.get("name", "") for c in
             server.monitor("connz").get("connections", [])]
    check(any(n.startswith("commagent-host ") for n in names) and
          any(re.fullmatch(r"commagent-service echo \d+", n) for n in names),
          f"the server's connections are named {names}")
    codec = wire
    sent = 0
    rnd = natsrig.jitter(31)
    # Ids count up from 1 on every host: sweeping the ids host-2 is about
    # to use, both modes, keeps a forged answer waiting for most calls.
    top = 8 * calls + 8
    while victim.p.poll() is None and time.monotonic() < deadline and \
            sent < 40 * top:
        for pid in range(1, top + 1):
            mode = 1 + pid % 2
            msg = codec.Message()
            msg.set_int(codec.TAG_PACKET_ID, codec.IDX_PACKET_ID, pid)
            msg.set_int(codec.TAG_CALL_MODE, codec.IDX_CALL_MODE, mode)
            reply = f"kvx.inbox.host-2.0.{pid}.{mode}"
            if pid % 16 == 0:  # a made-up token now and then
                token = "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")
                                for _ in range(26))
                reply = f"kvx.inbox.host-2.{token}.0.{pid}.{mode}"
            attacker.pub("kvx.req.echo", codec.encode(msg), reply=reply)
            sent += 1
        attacker.ping()
    attacker.close()
    code, out = victim.finish(deadline)
    s = last_json(out)
    scode, v = stop_service(svc, deadline)
    check(code == 0, f"host-2 exit {code}: {out['stderr'][-3:]}")
    check_books(s, check)
    check(s["wrong_answers"] == 0, f"{s['wrong_answers']} wrong answers")
    check(s["answered"] == s["calls"],
          f"{s['answered']} of {s['calls']} calls answered")
    t = field(s, "transport")
    forged = t.get("forged", 0)
    check(forged > 0, "no forged answer reached host-2: the attack did not "
                      "run as meant")
    check_service("service", scode, v, check, lossless=False)
    rows.append(("host-1's key making the service answer into host-2's "
                 f"calls ({sent} forged requests)",
                 f"host-2 exit {code}, {s['answered']} of {s['calls']} "
                 f"answered, {s['wrong_answers']} wrong, {forged} refused "
                 "as forged"))
    for what, happened in rows:
        print(f"security: {what}: {happened}")
    return check, s


def run_creds(host, service, config, rig, deadline):
    """Credentials files (a user JWT and its seed) on a server in operator
    mode: an operator, an account and users made now, each user's JWT
    carrying its role's permissions."""
    check = Checks()
    rows = []
    nk = natsrig.make_nkey
    op_seed, op_pub = nk.new_user(nk.PREFIX_OPERATOR)
    acc_seed, acc_pub = nk.new_user(nk.PREFIX_ACCOUNT)
    sys_seed, sys_pub = nk.new_user(nk.PREFIX_ACCOUNT)
    foreign_seed, _ = nk.new_user(nk.PREFIX_ACCOUNT)  # known to no server
    limits = {"subs": -1, "data": -1, "payload": -1, "imports": -1,
              "exports": -1, "wildcards": True, "conn": -1, "leaf": -1}
    natsrig.write(rig, "operator.jwt", nk.jwt(
        op_seed, op_pub, "kvx-e2e", {"type": "operator", "version": 2}))
    accounts = {pub: nk.jwt(op_seed, pub, name, {"limits": limits,
                                                 "type": "account",
                                                 "version": 2})
                for pub, name in ((acc_pub, "kvx"), (sys_pub, "system"))}
    conf = natsrig.write(rig, "operator.conf", f"""
operator: "{rig.path('operator.jwt')}"
system_account: {sys_pub}
resolver: MEMORY
resolver_preload: {{
  {acc_pub}: "{accounts[acc_pub]}"
  {sys_pub}: "{accounts[sys_pub]}"
}}
""")
    server = rig.server("operator", conf=conf).start()
    roles = {
        "host": {"pub": {"allow": ["kvx.req.>", "kvx.reg.>"]},
                 "sub": {"allow": ["kvx.inbox.host-1.>"]}},
        "service": {"pub": {"deny": [">"]},
                    "sub": {"allow": [f"kvx.req.{SERVICE}",
                                      f"kvx.reg.{SERVICE}"]},
                    "resp": {"max": 1, "ttl": 0}},
    }

    def creds(name, role, issuer=acc_seed, seed_of_other=False):
        seed, pub = nk.new_user()
        claims = dict(roles[role], subs=-1, data=-1, payload=-1,
                      type="user", version=2)
        token = nk.jwt(issuer, pub, name, claims)
        if seed_of_other:
            seed, _ = nk.new_user()
        path = rig.path(f"{name}.creds")
        nk.write_seed(path, nk.creds_text(token, seed).rstrip("\n"))
        return path

    host_creds = creds("host", "host")
    svc_creds = creds("service", "service")
    url = server.url
    host_args = ["--nats", url, "--service", SERVICE, "--inbox", "host-1",
                 "--calls", "40", "--threads", "2", "--no-progress"]
    svc, s = run_permitted(
        rig, service_cmd(service, config, url, "--creds", svc_creds),
        [host, "--config", config, "--json", "--creds", host_creds,
         *host_args],
        "host and service with credentials files of their roles", deadline,
        rows, check)
    auth = r"authori[sz]ation|credential|refused"
    expect_refused(rig, "host of a foreign account",
                   [host, "--config", config, "--creds",
                    creds("foreign", "host", issuer=foreign_seed),
                    *host_args], auth, deadline, rows, check,
                   "host whose JWT an account unknown to the server signed")
    expect_refused(rig, "host with another's seed",
                   [host, "--config", config, "--creds",
                    creds("mismatched", "host", seed_of_other=True),
                    *host_args], auth, deadline, rows, check,
                   "host whose credentials file holds a seed not of its JWT")
    expect_refused(rig, "host with a service's credentials",
                   [host, "--config", config, "--creds", svc_creds,
                    *host_args], r"permission", deadline, rows, check,
                   "host with a service's credentials (no inbox "
                   "permission)")
    return end_security(svc, deadline, rows, check, s)


def run_tls(host, service, config, rig, deadline):
    check = Checks()
    rows = []
    ca = natsrig.make_ca(rig, "good")
    other_ca = natsrig.make_ca(rig, "other")
    srv = natsrig.make_cert(rig, ca, "server", server=True)
    cli = natsrig.make_cert(rig, ca, "client", server=False)
    conf = natsrig.write(rig, "tls.conf", f"""
tls {{
  cert_file: "{srv[0]}"
  key_file: "{srv[1]}"
  ca_file: "{ca[0]}"
  verify: true
  timeout: 2
}}
""")
    server = rig.server("tls", conf=conf).start()
    url = f"tls://127.0.0.1:{server.port}"
    tls = ["--tls-ca", ca[0], "--tls-cert", cli[0], "--tls-key", cli[1]]
    svc, s = run_permitted(
        rig, service_cmd(service, config, url, *tls),
        host_cmd(host, config, url, *tls, "--calls", "100", "--threads", "2",
                 "--no-progress"),
        "host and service with TLS and client certificates", deadline, rows,
        check)
    # The server's clients list shows both on TLS.
    conns = server.monitor("connz").get("connections", [])
    check(any(c.get("tls_version") for c in conns),
          f"the server shows no TLS connection: {conns}")
    base = [host, "--config", config, "--nats", url, "--service", SERVICE,
            "--calls", "5", "--threads", "1", "--no-progress"]
    expect_refused(rig, "host trusting another CA",
                   base + ["--tls-ca", other_ca[0], "--tls-cert", cli[0],
                           "--tls-key", cli[1]],
                   r"certificate is not signed by the authority of --tls-ca",
                   deadline, rows, check,
                   "host that does not trust the server's CA")
    # The server closes the connection when the handshake finds no client
    # certificate; libnats then reports a protocol error, and the line says
    # what such a server needs.
    expect_refused(rig, "host without a certificate",
                   base + ["--tls-ca", ca[0], "--insecure"],
                   r"cannot connect to.*give --tls-cert and --tls-key",
                   deadline, rows, check,
                   "host with the CA but no client certificate")
    expect_refused(rig, "host in plain text",
                   [host, "--config", config, "--nats", server.url,
                    "--service", SERVICE, "--calls", "5", "--threads", "1",
                    "--no-progress", "--insecure"],
                   r"the server requires TLS: use tls:// URLs and --tls-ca",
                   deadline, rows, check,
                   "host given no TLS settings, to a server requiring TLS")
    return end_security(svc, deadline, rows, check, s)


# ------------------------------------------------------------ hostile

def run_hostile(host, service, config, rig, deadline):
    check = Checks()
    codec = wire
    keys = {r: natsrig.user(rig, r) for r in ("host", "service", "peer")}
    inbox = "victim"
    # The peer may publish to the host's inbox, and (an eavesdropper as
    # well) read the requests as a plain subscriber, so that it knows the
    # reply subjects of live calls.
    conf = natsrig.write(rig, "hostile.conf", f"""
authorization {{
  users = [
    {{ nkey: {keys['host'][1]}
       permissions: {{ publish: ["kvx.req.>", "kvx.reg.>"],
                       subscribe: ["kvx.inbox.{inbox}.>"] }} }}
    {{ nkey: {keys['service'][1]}
       permissions: {{ publish: {{ deny: [">"] }},
                       subscribe: ["kvx.req.{SERVICE}", "kvx.reg.{SERVICE}"],
                       allow_responses: true }} }}
    {{ nkey: {keys['peer'][1]}
       permissions: {{ publish: ["kvx.inbox.{inbox}.>"],
                       subscribe: ["kvx.req.{SERVICE}"] }} }}
  ]
}}
""")
    server = rig.server("server", conf=conf).start()
    svc = rig.proc("service", service_cmd(service, config, server.url,
                                          "--nkey-seed", keys["service"][0]))
    svc.wait_line("stderr", READY, deadline)
    peer = natsrig.RawClient(server.port, seed=keys["peer"][2],
                             name="hostile")
    peer.sub(f"kvx.req.{SERVICE}", 1)
    peer.ping()
    calls = 1500 if not SANITIZED else 300
    h = rig.proc("host", host_cmd(host, config, server.url, "--nkey-seed",
                                  keys["host"][0], "--inbox", inbox,
                                  "--calls", str(calls), "--threads", "4",
                                  "--no-progress"))
    rnd = natsrig.jitter(7)
    base = f"kvx.inbox.{inbox}"
    sent = {"garbage": 0, "mismatched": 0, "stray": 0, "bad_subject": 0,
            "status": 0, "forged": 0}

    def garbage(frame):
        kind = rnd.randrange(4)
        if kind == 0:
            return b"XW" + frame[2:]                 # bad magic
        if kind == 1:
            return frame[:2] + b"\x09" + frame[3:]   # unknown version
        if kind == 2:
            return frame[:4] + b"\x0d" + frame[5:]   # too many items
        return frame[:max(6, len(frame) - 3)]        # truncated

    # Each of the first requests it sees: garbage and an answer whose
    # packet id is not its subject's, both to the live call's reply
    # subject; then answers to calls that do not exist, subjects that name
    # no call, and no-responder statuses for no call.
    seen = 0
    while seen < 300 and time.monotonic() < deadline:
        m = peer.wait_msg(2)
        if m is None:
            break
        _, reply, _, frame = m
        if reply is None:
            continue  # one-way
        seen += 1
        peer.pub(reply, garbage(frame))
        sent["garbage"] += 1
        try:
            answer = codec.answer_of(codec.decode(frame))
        except codec.BadFrame as e:
            raise Failure(f"the host sent a frame the codec refuses: {e}")
        pid = answer.int_at(codec.TAG_PACKET_ID, codec.IDX_PACKET_ID)
        answer.set_int(codec.TAG_PACKET_ID, codec.IDX_PACKET_ID,
                       (pid + 1000003) % 2 ** 31)
        peer.pub(reply, codec.encode(answer))
        sent["mismatched"] += 1
        # The reply subject is <base>.<token>.<component>.<id>.<mode>: this
        # peer reads requests, so it knows the token; what it sends without
        # the token is refused before it is read (forged).
        tokened, component = reply.rsplit(".", 3)[:2]
        stray = f"{tokened}.{component}.{rnd.randrange(1, 2 ** 31)}.1"
        peer.pub(stray, codec.encode(answer))
        sent["stray"] += 1
        peer.pub(f"{tokened}.{rnd.choice(('x', '1.x.1', '1.2', '1.2.3.4'))}",
                 codec.encode(answer))
        sent["bad_subject"] += 1
        peer.hpub(f"{tokened}.{int(component) + 7777}.{pid}.1",
                  b"NATS/1.0 503\r\n\r\n", b"")
        sent["status"] += 1
        peer.pub(f"{base}.{component}.{pid}.1", codec.encode(answer))
        sent["forged"] += 1
    peer.ping()
    peer.close()
    code, out = h.finish(deadline)
    s = last_json(out)
    scode, v = stop_service(svc, deadline)
    # The stray answers fail the run (exit 5), named with their cause in
    # the result line; the forged ones are only counted.
    check(code == 5, f"host exit {code}, expected 5: {out['stderr'][-3:]}")
    check(seen >= 100, f"the peer saw only {seen} requests")
    check_books(s, check)
    check_service("service", scode, v, check)
    t = field(s, "transport")
    rejected = field(t, "rejected")
    unmatched = field(t, "unmatched")
    dropped = field(t, "slow_consumer_dropped")
    check(dropped == 0, f"{dropped} messages dropped for a slow consumer")
    check(rejected == sent["garbage"],
          f"{sent['garbage']} garbage frames sent, {rejected} rejected")
    others = sent["mismatched"] + sent["stray"] + sent["bad_subject"] + \
        sent["status"]
    check(unmatched == others,
          f"{others} stray answers and statuses sent ({sent}), "
          f"{unmatched} counted unmatched")
    failure = s.get("unmatched_failure", "")
    check(failure.startswith(f"{unmatched} answers on the inbox matched no "
                             "call") and "tag 11" in failure,
          f"the result does not name the unmatched answers: {failure!r}")
    forged = field(t, "forged")
    check(forged == sent["forged"],
          f"{sent['forged']} answers sent without the reply token, "
          f"{forged} counted forged")
    check(s["timed_out"] == 0, f"{s['timed_out']} calls timed out")
    print(f"hostile: sent {sent}; the host counted {rejected} rejected "
          f"({ {k: n for k, n in t['rejected_by_reason'].items() if n} }), "
          f"{unmatched} unmatched, {forged} forged; {s['answered']} of "
          f"{s['calls']} calls "
          f"answered, wrong {s['wrong_answers']}, alive "
          f"{s['messages_alive']}")
    return check, s


# ------------------------------------------------------------ bad input

BAD_ATTRIBUTES = [
    # (attribute, value): each alone on the configuration's <transport>.
    ("servers", ""),
    ("servers", "http://127.0.0.1:4222"),
    ("servers", "nats://127.0.0.1:99999"),
    ("servers", "nats://127.0.0.1:port"),
    ("servers", "127.0.0.1:4222"),
    ("service", ""),
    ("service", "a.b"),
    ("service", "a*"),
    ("service", ">"),
    ("service", "two words"),
    ("subject_prefix", ""),
    ("subject_prefix", "kvx."),
    ("subject_prefix", "kvx..x"),
    ("subject_prefix", "kvx.>"),
    ("inbox", "a.b"),
    ("inbox", "*"),
    ("reconnect_wait_ms", "-1"),
    ("reconnect_wait_ms", "ten"),
    ("reconnect_buffer_bytes", "-5"),
    ("reconnect_buffer_bytes", "1e3"),
    ("pending_msgs_limit", "-2"),
    ("pending_msgs_limit", "x"),
    ("pending_bytes_limit", "-2"),
    ("pending_bytes_limit", "99999999999999999999"),
    ("connect_timeout_ms", "-1"),
    ("fail_fast", "maybe"),
    ("nkey_seed", "{missing}"),
    ("nkey_seed", "{open_seed}"),
    ("nkey_seed", "{not_a_seed}"),
    ("nkey_seed", "{dir}"),
    ("creds", "{missing}"),
    ("creds", "{open_creds}"),
    ("creds", "{not_creds}"),
    ("tls_ca", "{missing}"),
    ("tls_cert", "{missing}"),
    ("tls_key", "{missing}"),
    ("bogus", "1"),
]

# Read by the host alone: the service leaves them to it, as it leaves the
# host's elements (the ZeroMQ service does the same).
HOST_ONLY = {"inbox", "fail_fast", "connect_timeout_ms"}

# (option, value, the name the line must carry)
BAD_OPTIONS = [
    ("--nats", "", "servers|--nats"),
    ("--nats", "tcp://127.0.0.1:4222", "servers|--nats"),
    ("--service", "a.b", "service"),
    ("--inbox", "x>y", "inbox"),
    ("--nkey-seed", "{open_seed}", "nkey_seed|--nkey-seed"),
    ("--creds", "{missing}", "creds"),
    ("--tls-ca", "{missing}", "tls_ca|--tls-ca"),
    ("--tls-cert", "{missing}", "tls_cert|--tls-cert"),
    ("--tls-key", "{missing}", "tls_key|--tls-key"),
]


def run_bad_input(host, service, config, rig, deadline):
    check = Checks()
    seed, _ = natsrig.make_nkey.new_user()
    files = {"missing": rig.path("no-such-file"),
             "dir": rig.workdir,
             "open_seed": natsrig.write(rig, "open.seed", seed + "\n"),
             "not_a_seed": natsrig.write(rig, "junk.seed", "SUnotaseed\n"),
             "open_creds": natsrig.write(
                 rig, "open.creds", "-----BEGIN NATS USER JWT-----\nx\n"),
             "not_creds": natsrig.write(rig, "junk.creds", "hello\n")}
    os.chmod(files["open_seed"], 0o644)
    os.chmod(files["open_creds"], 0o644)
    os.chmod(files["not_a_seed"], 0o600)
    os.chmod(files["not_creds"], 0o600)
    text = open(config).read()
    cases = 0
    for attr, value in BAD_ATTRIBUTES:
        value = value.format(**files)
        # Replaces the attribute if the configuration has it, else adds it.
        tag = re.search(r"<transport\b[^>]*/>", text, re.S).group(0)
        if re.search(rf"\b{attr}=\"[^\"]*\"", tag):
            new = re.sub(rf"\b{attr}=\"[^\"]*\"", f'{attr}="{value}"', tag)
        else:
            new = tag.replace("<transport", f'<transport {attr}="{value}"', 1)
        path = natsrig.write(rig, f"bad-{cases}.xml", text.replace(tag, new))
        for name, prog in (("host", host), ("service", service)):
            if attr in HOST_ONLY and name == "service":
                continue
            cases += 1
            p = rig.proc(f"{name} {attr}={value!r}",
                         [prog, "--config", path, "--no-progress"]
                         if name == "host" else [prog, "--config", path])
            code, out = p.finish(deadline)
            lines = out["stderr"] + out["stdout"]
            check(code == 2, f"{name}: {attr}=\"{value}\": exit {code}, "
                             f"expected 2; {lines[-2:]}")
            check(any(attr in line for line in lines),
                  f"{name}: {attr}=\"{value}\": no line names {attr}: "
                  f"{lines[-3:]}")
    for option, value, names in BAD_OPTIONS:
        value = value.format(**files)
        progs = [("host", host)] if option == "--inbox" else \
            [("host", host), ("service", service)]
        for name, prog in progs:
            cases += 1
            cmd = [prog, "--config", config, option, value]
            p = rig.proc(f"{name} {option} {value!r}", cmd)
            code, out = p.finish(deadline)
            lines = out["stderr"] + out["stdout"]
            check(code == 2, f"{name} {option} {value!r}: exit {code}, "
                             f"expected 2; {lines[-2:]}")
            check(any(re.search(names, line) for line in lines),
                  f"{name} {option} {value!r}: no line names {names}: "
                  f"{lines[-3:]}")
    # The other transport's settings, on each program: the line names the
    # setting, the transport the run uses and why, and never blames a kind
    # the user did not write.
    zmq_file = os.path.join(natsrig.ROOT, "examples", "transport.xml")
    url = "nats://127.0.0.1:1"
    cross = [
        ([config, "--nats", url, "--secret-key", files["missing"]],
         r"--secret-key is read by ZeroMQ only, and this run uses NATS "
         r"\(--nats was given\)"),
        ([config, "--endpoint", "tcp://127.0.0.1:1"],
         r"--endpoint is read by ZeroMQ only, and this run uses NATS "
         r"\(kind=\"nats\" of <transport> in "),
        ([zmq_file, "--nats", url],
         r"attribute \"endpoint\" of <transport> is read by ZeroMQ only, "
         r"and this run uses NATS \(--nats was given\)$"),
        ([zmq_file, "--nkey-seed", files["open_seed"]],
         r"--nkey-seed is read by NATS only, and this run uses ZeroMQ"),
    ]
    for args, pattern in cross:
        for name, prog in (("host", host), ("service", service)):
            cases += 1
            cmd = [prog, "--config", *args]
            code, out = rig.proc(f"{name} {args[1:]}", cmd).finish(deadline)
            lines = out["stderr"] + out["stdout"]
            check(code == 2, f"{name} {args}: exit {code}, expected 2; "
                             f"{lines[-2:]}")
            check(any(re.search(pattern, line) for line in lines),
                  f"{name} {args}: no line matching {pattern!r}: "
                  f"{lines[-3:]}")
    # A control byte in a setting comes back escaped in the error line.
    for name, prog in (("host", host), ("service", service)):
        cases += 1
        cmd = [prog, "--config", config, "--service", "a\x1b[2Jb"]
        code, out = rig.proc(f"{name} escape", cmd).finish(deadline)
        lines = out["stderr"] + out["stdout"]
        check(code == 2 and not any("\x1b" in line for line in lines) and
              any("a\\x1b[2Jb" in line for line in lines),
              f"{name}: an escape byte in --service: exit {code}, "
              f"lines {lines[-2:]!r}")
    print(f"bad_input: {cases} bad settings tried, {len(check)} not "
          "refused as they must be")
    return check, None


def main():
    scenario, host, service, config, workdir = sys.argv[1:6]
    deadline = time.monotonic() + DEADLINE_S
    run = {"cluster": run_cluster, "join_leave": run_join_leave,
           "no_responders":
               lambda *a: run_no_responders(*a, fail_fast=False),
           "no_responders_fail_fast":
               lambda *a: run_no_responders(*a, fail_fast=True),
           "refusals": run_refusals, "creds": run_creds, "tls": run_tls,
           "hostile": run_hostile, "bad_input": run_bad_input,
           "deputy": run_deputy, "node_service": run_node_service,
           "first_connect": run_first_connect}[scenario]
    rig = natsrig.Rig(workdir)
    summary = None
    try:
        failures, summary = run(host, service, config, rig, deadline)
    except Failure as e:
        failures = [str(e)]
    finally:
        rig.close()
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if summary is not None:
            print("host summary:", json.dumps(summary, indent=1))
        for s in rig.servers:
            print(f"{s.name} log: {s.log_tail(4)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
