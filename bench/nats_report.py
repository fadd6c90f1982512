#!/usr/bin/env python3
"""The NATS section of docs/PERFORMANCE.md, from one run of nats-bench:
the goals as ratios to the plain libnats pair measured in the same run,
queue-group scaling, and the ZeroMQ transport beside it.

Every figure is the median of the case's repetitions (the machine is
shared; random interleaving spreads a burst of load over every case).

    nats_report.py NATS_JSON            prints the section
    nats_report.py NATS_JSON --into MD  puts it into MD in place of the
                                        section there (or before "## Notes")
"""

import json
import re
import statistics
import subprocess
import sys

TITLE = "## 13. NATS"


def load(path):
    """Medians of every counter by case name (repetitions pooled)."""
    with open(path) as f:
        data = json.load(f)
    reps = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            raise SystemExit("nats report: %s failed: %s" %
                             (b["name"], b.get("error_message")))
        name = re.sub(r"/(real_time|manual_time)$", "", b["run_name"])
        reps.setdefault(name, []).append(b)
    cases = {}
    for name, runs in reps.items():
        keys = set.intersection(*(set(r) for r in runs))
        cases[name] = {k: statistics.median(r[k] for r in runs)
                       for k in keys
                       if all(isinstance(r[k], (int, float)) for r in runs)}
        cases[name]["repetitions"] = len(runs)
    return cases, data.get("context", {})


def server_version():
    try:
        out = subprocess.run(["nats-server", "--version"],
                             capture_output=True, text=True, timeout=10)
        return "(%s)" % out.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def rate(x):
    return ("%.1fk/s" % (x / 1e3)) if x < 1e6 else ("%.2fM/s" % (x / 1e6))


def verdict(ok):
    return "met" if ok else "**missed**"


def section(path):
    c, _ = load(path)
    sp, sn, sz = c["sync/plain"], c["sync/nats"], c["sync/zmq"]
    pp = c["pipelined/plain/window:64"]
    pn = c["pipelined/nats/window:64"]
    pz = c["pipelined/zmq/window:64"]
    work = [c["services/nats_working/services:%d" % n] for n in (1, 2, 3)]
    # The host's connections: the default at every count of instances,
    # others at 3 (the only value at 1 instance is the default).
    # A run from before the host had several connections names no count:
    # it had one.
    by_conn = {}
    for name in c:
        m = re.fullmatch(r"services/nats/services:(\d)(/subscriptions:1)?"
                         r"(/connections:(\d+))?", name)
        if m:
            by_conn.setdefault(int(m.group(4) or 1), {})[int(m.group(1))] = \
                c[name]
    default = next(k for k, v in by_conn.items() if 1 in v)
    svc = [by_conn[default][n] for n in (1, 2, 3)]
    reps = min(v["repetitions"] for v in c.values())

    def cpu(x, server=False):
        return x["cpu_us_per_call"] + (x["server_cpu_us_per_call"]
                                        if server else 0)

    out = [TITLE, ""]
    out.append(
        "From one run of `nats-bench` (`bench/run`; %d repetitions of each "
        "case in random order, each figure the median): the agent across "
        "the host's NATS transport (`reference_host/transport/nats/`) "
        "beside a plain libnats requester and replier (`bench/nats_bench.cc`)"
        " moving frames of the same size (%d bytes, the agent's request "
        "with a 16-byte payload) through the same nats-server %s, which "
        "the program starts on a free loopback port. Host and service run "
        "in the program's process, on their own connections; *CPU per "
        "call* is that process's user and system time over the calls (host "
        "and service together), *server CPU* the nats-server's. Both sides "
        "write each publish at once (`natsOptions_SetSendAsap`, the "
        "transport's `send_asap=\"1\"`, its default): without it a request "
        "waits for libnats' flusher thread, a thread hop more on each "
        "call's path. The plain requester's callers share one connection, "
        "each caller with an inbox subscription of its own; the host's "
        "pipe spreads its callers' threads over its connections (%d, the "
        "default of `connections`)." % (
            reps, int(sp["frame_bytes"]),
            server_version(), default))
    out.append("")
    out += ["Absolute times follow the machine's load at the run (a shared "
            "machine); the ratios are between cases of one run.", ""]
    out += ["### Goals", "",
            "Ratios are NATS transport / plain pair, as cost (time or CPU "
            "per call; for calls per second, the inverse): below 1 the "
            "transport is the cheaper.", "",
            "| case | goal | transport | plain pair | ratio | |",
            "|---|---|---|---|---|---|"]
    r = sn["p50_us"] / sp["p50_us"]
    out.append("| one synchronous caller, round trip p50 | <= 1.2 | "
               "%.1f us | %.1f us | %.2f | %s |" % (
                   sn["p50_us"], sp["p50_us"], r, verdict(r <= 1.2)))
    r = pp["items_per_second"] / pn["items_per_second"]
    out.append("| 8 callers x 64 in flight, throughput | <= 2 (throughput "
               ">= 0.5 of plain) | %s | %s | %.2f | %s |" % (
                   rate(pn["items_per_second"]), rate(pp["items_per_second"]),
                   r, verdict(r <= 2)))
    r = cpu(pn) / cpu(pp)
    out.append("| 8 callers x 64 in flight, CPU per call | <= 3 | %.1f us | "
               "%.1f us | %.2f | %s |" % (cpu(pn), cpu(pp), r,
                                          verdict(r <= 3)))
    r2 = cpu(pn, True) / cpu(pp, True)
    out.append("| the same with the server's CPU | | %.1f us | %.1f us | "
               "%.2f | |" % (cpu(pn, True), cpu(pp, True), r2))
    s = work[2]["items_per_second"] / work[0]["items_per_second"]
    out.append("| 3 working instances against 1, throughput | >= 2 | %s | "
               "%s (1 instance) | %.2f | %s |" % (
                   rate(work[2]["items_per_second"]),
                   rate(work[0]["items_per_second"]), s, verdict(s >= 2)))
    out.append("")
    out += ["The p99 of the synchronous round trip: transport %.1f us, "
            "plain pair %.1f us." % (sn["p99_us"], sp["p99_us"]), ""]
    sf = c.get("sync/nats_flusher")
    if sf:
        out += ["With `send_asap=\"0\"` (each publish left to libnats' "
                "flusher thread) the transport's synchronous round trip p50 "
                "is %.1f us, %.2f times the one with `send_asap=\"1\"`: "
                "hence the default." % (sf["p50_us"],
                                        sf["p50_us"] / sn["p50_us"]), ""]

    out += ["### Several service instances in one queue group", "",
            "8 callers x 64 in flight. *working*: instances that spend "
            "100 us of CPU on each request on their one delivery thread "
            "before answering (at most 10k requests a second each, a "
            "service's own work done one request at a time; "
            "`tests/support/nats_rig.h`), so that the instances set the pace. "
            "*commagent-service*: the transport's service side answering "
            "at once; there the host and the server, not the instances, "
            "bound the rate.", "",
            "| instances | working: calls/s | speed-up over 1 | "
            "commagent-service: calls/s | speed-up over 1 |",
            "|---|---|---|---|---|"]
    for n in range(3):
        out.append("| %d | %s | %.2f | %s | %.2f |" % (
            n + 1, rate(work[n]["items_per_second"]),
            work[n]["items_per_second"] / work[0]["items_per_second"],
            rate(svc[n]["items_per_second"]),
            svc[n]["items_per_second"] / svc[0]["items_per_second"]))
    out.append("")

    plain = [c.get("services/plain/services:%d" % n) for n in (1, 2, 3)]
    if all(plain):
        out += ["### Instances against plain libnats queue repliers", "",
                "Zero-work instances, 8 callers x 64 in flight, in the same "
                "run: the agent's host (%d connections) against S plain "
                "libnats queue repliers and a connection per caller." %
                default, "",
                "| instances | agent | plain | agent/plain | agent CPU per "
                "call (with the server's) | plain CPU per call (with the "
                "server's) |", "|---|---|---|---|---|---|"]
        for n in range(3):
            out.append("| %d | %s | %s | %.2f | %.1f us | %.1f us |" % (
                n + 1, rate(svc[n]["items_per_second"]),
                rate(plain[n]["items_per_second"]),
                svc[n]["items_per_second"] / plain[n]["items_per_second"],
                cpu(svc[n], True), cpu(plain[n], True)))
        three_plain = svc[2]["items_per_second"] / \
            plain[2]["items_per_second"]
        three_one = svc[2]["items_per_second"] / svc[0]["items_per_second"]
        p50 = sn["p50_us"] / sp["p50_us"]
        # Once one instance outruns a plain replier, the host, not the
        # instances, sets the pace at 3: the ratio to plain is the goal
        # then, and the one to a single instance is reported.
        one_faster = svc[0]["items_per_second"] > \
            plain[0]["items_per_second"]
        out += ["", "| goal | figure | |", "|---|---|---|",
                "| 3 instances >= 0.8 x three plain repliers | %.2f | %s |"
                % (three_plain, verdict(three_plain >= 0.8)),
                "| 3 instances >= 1.6 x one | %.2f | %s |"
                % (three_one,
                   "reported (one instance is %.2f x a plain replier)"
                   % (svc[0]["items_per_second"] /
                      plain[0]["items_per_second"]) if one_faster
                   else verdict(three_one >= 1.6)),
                "| sync p50 <= 1.2 x plain | %.2f | %s |"
                % (p50, verdict(p50 <= 1.2)), ""]
        same = [c.get("services/nats_same_connection/services:%d" % n)
                for n in (1, 3)]
        if all(same):
            out += ["Where the instances' answers leave (`separate_answers`):"
                    " on connections of their own (the default without "
                    "authentication) or on the connection that took the "
                    "request (as under a server's allow_responses):", "",
                    "| instances | own connections | the request's "
                    "connection | own/request's | own/plain | request's/plain"
                    " |", "|---|---|---|---|---|---|"]
            for i, n in enumerate((1, 3)):
                own, req = svc[n - 1], same[i]
                out.append("| %d | %s | %s | %.2f | %.2f | %.2f |" % (
                    n, rate(own["items_per_second"]),
                    rate(req["items_per_second"]),
                    own["items_per_second"] / req["items_per_second"],
                    own["items_per_second"] / plain[n - 1]["items_per_second"],
                    req["items_per_second"] /
                    plain[n - 1]["items_per_second"]))
            out.append("")
        out += ["The host's connections at 3 instances (`connections`; "
                "the plain repliers' figure of the same run beside):", "",
                "| connections | agent | agent/plain | agent CPU per call "
                "(with the server's) |", "|---|---|---|---|"]
        for k in sorted(by_conn):
            x = by_conn[k].get(3)
            if x:
                out.append("| %d | %s | %.2f | %.1f us |" % (
                    k, rate(x["items_per_second"]),
                    x["items_per_second"] / plain[2]["items_per_second"],
                    cpu(x, True)))
        out.append("")

    out += ["### Beside the ZeroMQ transport", "",
            "The same cases over the ZeroMQ transport (loopback TCP, a "
            "service answering at once, section 12's rig) in the same run:",
            "",
            "| case | NATS transport | ZeroMQ transport | NATS/ZeroMQ | "
            "plain libnats |",
            "|---|---|---|---|---|"]
    out.append("| one synchronous caller, round trip p50 | %.1f us | "
               "%.1f us | %.2f | %.1f us |" % (
                   sn["p50_us"], sz["p50_us"], sn["p50_us"] / sz["p50_us"],
                   sp["p50_us"]))
    out.append("| 8 callers x 64 in flight, throughput | %s | %s | %.2f | "
               "%s |" % (rate(pn["items_per_second"]),
                         rate(pz["items_per_second"]),
                         pz["items_per_second"] / pn["items_per_second"],
                         rate(pp["items_per_second"])))
    out.append("| 8 callers x 64 in flight, CPU per call (with the "
               "server's) | %.1f us | %.1f us | %.2f | %.1f us |" % (
                   cpu(pn, True), cpu(pz), cpu(pn, True) / cpu(pz),
                   cpu(pp, True)))
    out.append("")
    out.append(
        "ZeroMQ connects host and service directly; on NATS every frame "
        "crosses the server, two loopback hops each way and the server's "
        "own work, so a round trip costs more. What the bus buys is in "
        "`docs/transport.md`: services found by name, instances that join "
        "and leave with no host's configuration changed, and a cluster "
        "that survives the loss of a node.")
    out.append("")
    return out


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and
                                       sys.argv[2] != "--into"):
        raise SystemExit(__doc__)
    lines = section(sys.argv[1])
    if len(sys.argv) == 2:
        print("\n".join(lines))
        return
    with open(sys.argv[3]) as f:
        md = f.read()
    text = "\n".join(lines) + "\n"
    old = re.search(r"^## 13\. NATS\n.*?(?=^## )", md, re.S | re.M)
    if old:
        md = md[:old.start()] + text + md[old.end():]
    else:
        at = md.find("\n## Notes")
        md = md + "\n" + text if at < 0 else md[:at + 1] + text + md[at + 1:]
    with open(sys.argv[3], "w") as f:
        f.write(md)


if __name__ == "__main__":
    main()
