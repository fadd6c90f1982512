"""The transport section of docs/PERFORMANCE.md, from one bench/run: the
JSON of transport-bench, and that of transport-bench as it was built from
the pinned commit before the caller-socket rework (its round-trip cases).
The section has the goals as ratios to plain ZeroMQ measured in the same
run, the transport before and after, 1 to 3 services, the cost of CURVE,
and a plot of throughput against calls in flight.

A one-caller figure is the best repetition (load elsewhere only adds time);
a figure with several callers is the median of the repetitions.
"""

import json
import os
import re
import subprocess
import tempfile

GRPC_ASYNC = 31e3   # calls/s, measured beside the project on this machine
NNG = 40e3          # (figures from the issue that asked for this section)


# The earlier program's case names, as this report names them. Its payload
# is the same 16 bytes; its plain ZeroMQ is a REQ/REP ping-pong of 1 byte.
BEFORE_NAMES = {
    "SyncRoundTrip/tcp_loopback/16": "sync/before/tcp",
    "SyncRoundTrip/ipc/16": "sync/before/ipc",
    "SyncRoundTrip/in_process/16": "in_process/before",
    "BareZmqPingPong/tcp_loopback": "sync/zmq_before/tcp",
    "BareZmqPingPong/ipc": "sync/zmq_before/ipc",
}

UNIT_S = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def per_second(b):
    """Calls per second: the counter when the case sets one, else one call
    per iteration (the earlier program's cases)."""
    if "items_per_second" in b:
        return b["items_per_second"]
    return 1.0 / (b["real_time"] * UNIT_S[b.get("time_unit", "ns")])


def load(path, names=None):
    """Cases by name, from a transport-bench JSON. `names` renames the
    earlier program's cases (and leaves out those it does not name)."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            raise SystemExit("transport report: %s failed: %s" %
                             (b["name"], b.get("error_message")))
        name = b["run_name"]
        if names is None:
            name = re.sub(r"^BM_\w+/", "", name)
        else:
            name = re.sub(r"^BM_", "", name)
        name = re.sub(r"/(real_time|manual_time)$", "", name)
        if names is not None:
            if name not in names:
                continue
            name = names[name]
        runs.setdefault(name, []).append(b)
    out = {}
    for name, reps in runs.items():
        reps = sorted(reps, key=per_second)
        pick = reps[-1] if name.startswith("sync/") else reps[len(reps) // 2]
        out[name] = {"rate": per_second(pick),
                     "cpu": pick.get("cpu_us_per_call", 0),
                     "bytes": pick.get("frame_bytes", 0),
                     "allocs": pick.get("host_allocs_per_call"),
                     "n": len(reps)}
    return out


def rate(r, name):
    return r[name]["rate"] if name in r else None


def us(r, name):
    x = rate(r, name)
    return 1e6 / x if x else None


def f_us(x):
    return "-" if x is None else ("%.1f us" % x)


def f_rate(x):
    if x is None:
        return "-"
    return "%.2fM/s" % (x / 1e6) if x >= 1e6 else "%.1fk/s" % (x / 1e3)


def f_ratio(a, b):
    return "-" if a is None or b is None or b == 0 else "%.2f" % (a / b)


def verdict(ok):
    return "met" if ok else "**missed**"


def plot(r, out_png):
    with tempfile.TemporaryDirectory() as tmp:
        series = []
        for side in ("zmq", "shape", "after"):
            pts = []
            for name, v in r.items():
                m = re.match(r"pipelined/%s/window:(\d+)$" % side, name)
                if m:
                    pts.append((8 * int(m.group(1)), v["rate"]))
            if not pts:
                continue
            dat = os.path.join(tmp, side + ".dat")
            with open(dat, "w") as f:
                for x, y in sorted(pts):
                    f.write("%d %g\n" % (x, y))
            series.append((side, dat))
        titles = {"zmq": "plain ZeroMQ DEALER/ROUTER echo",
                  "shape": "plain libzmq in the shape of the agent (its floor)",
                  "after": "agent over the transport"}
        script = [
            "set terminal pngcairo size 800,500 font 'DejaVu Sans,11'",
            "set output '%s'" % out_png,
            "set title 'Throughput against calls in flight (8 callers, TCP loopback)'",
            "set xlabel 'calls in flight (8 callers x window)'",
            "set ylabel 'calls per second'",
            "set logscale x 2", "set logscale y 10", "set grid",
            "set key top left",
            "plot " + ", ".join(
                "'%s' using 1:2 with linespoints lw 2 pt 7 title '%s'" %
                (dat, titles[s]) for s, dat in series),
        ]
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n",
                       text=True, check=True)


def window_table(r):
    """The window curve: 8 callers with W calls in flight each, both sides,
    and whether the agent's throughput never falls as the window grows
    (each window within 0.9 of the best smaller one)."""
    windows = sorted({int(m.group(1)) for m in
                      (re.match(r"pipelined/(?:zmq|shape|after)/window:(\d+)$", n)
                       for n in r) if m})
    if not windows:
        return []
    out = ["### Calls in flight", "",
           "8 callers, each keeping W asynchronous calls in flight "
           "(collected in order), beside 8 plain ZeroMQ DEALERs doing the "
           "same, and beside the agent's shape in plain libzmq (*shape*: "
           "callers hand frames to one socket thread that sends them on one "
           "DEALER and pairs each answer with its call in a striped table, "
           "a futex event per call; no code of the project): the floor of "
           "the agent's own design. A case whose calls were not all "
           "answered (a drop or a timeout) fails the benchmark, and this "
           "report is then not written. *never falls*: the agent's "
           "throughput is at least 0.9 of the best of the smaller windows.",
           "",
           "| W | agent calls/s | plain calls/s | shape calls/s | "
           "agent/plain throughput | agent/shape throughput | "
           "agent CPU per call | plain CPU per call | shape CPU per call | "
           "CPU agent/plain | CPU agent/shape | never falls |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    best = None
    for w in windows:
        a = r.get("pipelined/after/window:%d" % w)
        z = r.get("pipelined/zmq/window:%d" % w)
        f = r.get("pipelined/shape/window:%d" % w)
        ar = a["rate"] if a else None
        zr = z["rate"] if z else None
        fr = f["rate"] if f else None
        ac = a["cpu"] if a else None
        zc = z["cpu"] if z else None
        fc = f["cpu"] if f else None
        holds = "-" if best is None or ar is None else verdict(ar >= 0.9 * best)
        out.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s "
                   "| %s |" % (
                       w, f_rate(ar), f_rate(zr), f_rate(fr), f_ratio(ar, zr),
                       f_ratio(ar, fr), f_us(ac), f_us(zc), f_us(fc),
                       f_ratio(ac, zc), f_ratio(ac, fc), holds))
        if ar is not None:
            best = ar if best is None else max(best, ar)
    out.append("")
    return out


def own_socket_table(r):
    """The callers' own sockets (own_socket_calls=1) beside the default
    (through the links' socket threads) and plain ZeroMQ, window by
    window."""
    windows = sorted({int(m.group(1)) for m in
                      (re.match(r"pipelined/after_own/window:(\d+)$", n)
                       for n in r) if m})
    if not windows:
        return []
    out = ["### On the callers' own sockets", "",
           "The pipelined case with `own_socket_calls=\"1\"`: each caller "
           "sends its asynchronous requests on its own socket and reads the "
           "answers waiting there; the link's socket thread reads the rest "
           "(*own*), beside the default, through the socket thread "
           "(*thread*), in the same run.", "",
           "| W | own calls/s | thread calls/s | own/thread throughput | "
           "own/plain throughput | own CPU per call | thread CPU per call | "
           "CPU own/thread | CPU own/plain |",
           "|---|---|---|---|---|---|---|---|---|"]
    for w in windows:
        o = r.get("pipelined/after_own/window:%d" % w)
        a = r.get("pipelined/after/window:%d" % w)
        z = r.get("pipelined/zmq/window:%d" % w)
        g = lambda x, k: x[k] if x else None
        out.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            w, f_rate(g(o, "rate")), f_rate(g(a, "rate")),
            f_ratio(g(o, "rate"), g(a, "rate")),
            f_ratio(g(o, "rate"), g(z, "rate")), f_us(g(o, "cpu")),
            f_us(g(a, "cpu")), f_ratio(g(o, "cpu"), g(a, "cpu")),
            f_ratio(g(o, "cpu"), g(z, "cpu"))))
    out.append("")
    return out


def section(json_path, plot_dir, rel, before_path=None, before_commit="",
            heading="12. Transport"):
    """Markdown lines; `rel` turns the plot's path into the link's.
    `before_path`: the earlier program's JSON, if it ran, built from
    `before_commit`."""
    r = load(json_path)
    before_ran = bool(before_path) and os.path.exists(before_path)
    if before_ran:
        r.update(load(before_path, BEFORE_NAMES))
    out = ["## %s" % heading, "",
           "From one run of `transport-bench` (`bench/run`): the agent across "
           "the host's transport to a service that answers at once (one "
           "stage worker, no delay), both ends in one process on their own "
           "sockets and threads, beside plain ZeroMQ DEALER/ROUTER echoes of "
           "frames of the same size (%d bytes, the agent's request with a "
           "16-byte payload) as the limit. CPU per call is user and system "
           "time of the whole process (host and service) over the calls. "
           "The service's per-peer budgets are on in every *after* case (in "
           "the pipelined ones raised to 20000 messages per peer and 40000 "
           "in all, so that 8 x 1024 calls in flight fit: past the budget a "
           "request is refused by design); "
           "*_curve* cases have CURVE on both ends." %
           int(r.get("sync/after/tcp", {}).get("bytes", 0)), ""]

    z_tcp, a_tcp = us(r, "sync/zmq/tcp"), us(r, "sync/after/tcp")
    z_ipc, a_ipc = us(r, "sync/zmq/ipc"), us(r, "sync/after/ipc")
    c_tcp, zc_tcp = us(r, "sync/after_curve/tcp"), us(r, "sync/zmq_curve/tcp")
    z8, a8, c8 = rate(r, "sync8/zmq"), rate(r, "sync8/after"), \
        rate(r, "sync8/after_curve")
    zp, ap, cp = rate(r, "pipelined/zmq/window:64"), \
        rate(r, "pipelined/after/window:64"), \
        rate(r, "pipelined/after_curve/window:64")
    cpu = lambda n: r[n]["cpu"] if n in r else None
    zpc, apc, cpc = cpu("pipelined/zmq/window:64"), \
        cpu("pipelined/after/window:64"), cpu("pipelined/after_curve/window:64")

    zp256, ap256 = rate(r, "pipelined/zmq/window:256"), \
        rate(r, "pipelined/after/window:256")
    fp, fpc = rate(r, "pipelined/shape/window:64"), \
        cpu("pipelined/shape/window:64")
    op, opc = rate(r, "pipelined/after_own/window:64"), \
        cpu("pipelined/after_own/window:64")
    zc8 = rate(r, "sync8/zmq_curve")
    zcp = rate(r, "pipelined/zmq_curve/window:64")
    zcpc = cpu("pipelined/zmq_curve/window:64")

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    rows = [
        ("one synchronous caller, round trip, TCP", "<= 1.2",
         f_us(a_tcp), f_us(z_tcp), ratio(a_tcp, z_tcp), lambda x: x <= 1.2,
         "CURVE on: %s; %s of plain, %s of plain with CURVE" % (
             f_us(c_tcp), f_ratio(c_tcp, z_tcp), f_ratio(c_tcp, zc_tcp))),
        ("one synchronous caller, round trip, ipc", "<= 1.2",
         f_us(a_ipc), f_us(z_ipc), ratio(a_ipc, z_ipc), lambda x: x <= 1.2,
         ""),
        ("8 synchronous callers (plain: a socket each)",
         "<= 1.11 (throughput >= 0.9 of plain)",
         f_rate(a8), f_rate(z8), ratio(z8, a8), lambda x: x <= 1 / 0.9,
         "CURVE on: %s; %s of plain, %s of plain with CURVE" % (
             f_rate(c8), f_ratio(z8, c8), f_ratio(zc8, c8))),
        ("8 callers x 64 in flight, throughput",
         "<= 1.82 (throughput >= 0.55 of plain)",
         f_rate(ap), f_rate(zp), ratio(zp, ap), lambda x: x <= 1 / 0.55,
         "CURVE on: %s; %s of plain, %s of plain with CURVE" % (
             f_rate(cp), f_ratio(zp, cp), f_ratio(zcp, cp))),
        ("8 callers x 64 in flight, CPU per call (host and service)",
         "<= 2.3",
         f_us(apc), f_us(zpc), ratio(apc, zpc), lambda x: x <= 2.3,
         "CURVE on: %s; %s of plain, %s of plain with CURVE" % (
             f_us(cpc), f_ratio(cpc, zpc), f_ratio(cpc, zcpc))),
        ("8 callers x 64 in flight on the callers' own sockets "
         "(`own_socket_calls`), throughput",
         "<= 1.43 (throughput >= 0.7 of plain)",
         f_rate(op), f_rate(zp), ratio(zp, op), lambda x: x <= 1 / 0.7, ""),
        ("8 callers x 64 in flight on the callers' own sockets, CPU per "
         "call", "<= 2.0",
         f_us(opc), f_us(zpc), ratio(opc, zpc), lambda x: x <= 2.0, ""),
        ("8 callers x 256 in flight, throughput",
         "<= 2.22 (throughput >= 0.45 of plain)",
         f_rate(ap256), f_rate(zp256), ratio(zp256, ap256),
         lambda x: x <= 1 / 0.45, ""),
        ("8 x 64 in flight against the agent's shape in plain libzmq, "
         "throughput", "<= 1.18 (throughput >= 0.85 of the shape)",
         f_rate(ap), f_rate(fp), ratio(fp, ap), lambda x: x <= 1 / 0.85, ""),
        ("8 x 64 in flight against the agent's shape, CPU per call",
         "<= 1.25", f_us(apc), f_us(fpc), ratio(apc, fpc),
         lambda x: x <= 1.25, ""),
        ("8 synchronous callers against gRPC async (31k/s)",
         "<= 0.1 (throughput >= 10 times)",
         f_rate(a8), f_rate(GRPC_ASYNC), ratio(GRPC_ASYNC, a8),
         lambda x: x <= 0.1, "nng (40k/s): %s" % f_ratio(NNG, a8)),
        ("8 x 64 in flight against gRPC async (31k/s)",
         "<= 0.1 (throughput >= 10 times)",
         f_rate(ap), f_rate(GRPC_ASYNC), ratio(GRPC_ASYNC, ap),
         lambda x: x <= 0.1, "nng (40k/s): %s" % f_ratio(NNG, ap)),
    ]
    out += ["### Goals", "",
            "Every ratio is agent/other as a ratio of cost (time or CPU per "
            "call; for calls per second, the inverse), as in the rest of "
            "this report: below 1 the agent is the cheaper. Goals stated "
            "in throughput are given in that form beside it.", "",
            "| case | goal | agent | other | agent/other | | CURVE |",
            "|---|---|---|---|---|---|---|"]
    for case, goal, a, z, x, ok, extra in rows:
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            case, goal, a, z, "-" if x is None else "%.2f" % x,
            "-" if x is None else verdict(ok(x)), extra))
    out.append("")

    out += window_table(r)
    out += own_socket_table(r)

    out += ["### Before and after", ""]
    if not before_ran:
        out += ["The earlier program did not run (its pinned commit is not "
                "in this clone).", ""]
    else:
        out += ["*before* is `transport-bench` built from commit `%s` (the "
                "last one before the caller-socket rework), run by the same "
                "`bench/run` right after this tree's: one synchronous caller "
                "with the same 16-byte payload, a service answering at once "
                "on one stage worker. That program has no 8-caller or "
                "pipelined cases. Its own plain ZeroMQ case is a REQ/REP "
                "ping-pong of 1 byte, shown for the noise between the two "
                "programs' runs." % before_commit, "",
                "| case | before | after | after/before | plain ZeroMQ "
                "(before's run, REQ/REP) | plain ZeroMQ (after's run, "
                "DEALER/ROUTER) | before/plain | after/plain |",
                "|---|---|---|---|---|---|---|---|"]
        for kind, label in (("tcp", "one synchronous caller, TCP"),
                            ("ipc", "one synchronous caller, ipc")):
            b_, a_ = us(r, "sync/before/%s" % kind), us(r, "sync/after/%s" % kind)
            zb, za = us(r, "sync/zmq_before/%s" % kind), us(r, "sync/zmq/%s" % kind)
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, f_us(b_), f_us(a_), f_ratio(a_, b_), f_us(zb),
                f_us(za), f_ratio(b_, zb), f_ratio(a_, za)))
        b_, a_ = us(r, "in_process/before"), us(r, "in_process")
        out.append("| one synchronous caller, in-process stage | %s | %s | "
                   "%s | | | | |" % (f_us(b_), f_us(a_), f_ratio(a_, b_)))
        out += ["", "Round trips are times (lower is better).", ""]

    out += ["### Several services", "",
            "8 callers x 64 in flight spread over 1, 2 and 3 service "
            "processes' worth of servers (each its own ROUTER, stage and "
            "threads, in this process):", "",
            "| services | calls/s | CPU per call | speed-up over 1 |",
            "|---|---|---|---|"]
    one = rate(r, "services/after/services:1")
    for n in (1, 2, 3):
        name = "services/after/services:%d" % n
        if name in r:
            out.append("| %d | %s | %s | %s |" % (
                n, f_rate(r[name]["rate"]), f_us(r[name]["cpu"]),
                f_ratio(r[name]["rate"], one)))
    out.append("")

    out += ["### The cost of CURVE", "",
            "| case | CURVE off | CURVE on | on/off | plain ZeroMQ off | "
            "plain ZeroMQ on |", "|---|---|---|---|---|---|"]
    out.append("| one synchronous caller, TCP | %s | %s | %s | %s | %s |" % (
        f_us(a_tcp), f_us(c_tcp), f_ratio(c_tcp, a_tcp), f_us(z_tcp),
        f_us(zc_tcp)))
    out.append("| 8 synchronous callers | %s | %s | %s | %s | %s |" % (
        f_rate(a8), f_rate(c8), f_ratio(a8, c8), f_rate(z8), f_rate(zc8)))
    out.append("| 8 x 64 in flight | %s | %s | %s | %s | %s |" % (
        f_rate(ap), f_rate(cp), f_ratio(ap, cp), f_rate(zp), f_rate(zcp)))
    out.append("| 8 x 64 in flight, CPU per call | %s | %s | %s | %s | %s |" % (
        f_us(apc), f_us(cpc), f_ratio(cpc, apc), f_us(zpc),
        f_us(cpu("pipelined/zmq_curve/window:64"))))
    out.append("")

    allocs = [(n, r[n].get("allocs")) for n in sorted(r)
              if n.startswith("sync/after") and r[n].get("allocs") is not None]
    if allocs:
        out += ["### Allocations", "",
                "Heap allocations (operator new) per synchronous call on the "
                "calling thread, which does all of the host's work of a call "
                "answered on its own socket, in steady state: " +
                ", ".join("%s %.2f" % (n, a) for n, a in allocs) +
                ". (libzmq's own message buffers are not counted, on either "
                "side of the comparison.)", ""]

    png = os.path.join(plot_dir, "transport.png")
    plot(r, png)
    out += ["![transport](%s)" % rel(png), ""]
    return out
