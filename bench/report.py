#!/usr/bin/env python3
"""Turns one run of kvx_bench (its JSON) into docs/PERFORMANCE.md and plots.

Usage: report.py RESULTS.json OUT.md PLOT_DIR [--notes NOTES.md] [--machine TEXT]

A one-caller figure is the best of the run's repetitions (or the single
run): the repetitions run in random order, and load from elsewhere on a
shared machine only ever adds time. A contention figure is the median, since
there scheduling luck can also add throughput. Costs are nanoseconds of wall time per call; every ratio
is a ratio of costs, so below 1 the plug-in is the cheaper side.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

GROUPS = ["sync_inline", "sync_thread", "async_batch", "pending", "contention"]
TITLES = {
    "sync_inline": "1. Synchronous call, answered on the caller's own thread",
    "sync_thread": "2. Synchronous call, answered by one delivering thread",
    "async_batch": "3. Asynchronous: send N, then collect N (cost per call)",
    "pending": "4. One more send + delivery + collection with P calls pending",
    "contention": "5. Contention: T callers, 4 delivering threads",
}
PARAM = {"async_batch": "N", "pending": "P", "contention": "T"}


def parse_name(run_name):
    """'pending/plugin/P:64/real_time' -> ('pending', 'plugin', 64)."""
    parts = [p for p in run_name.split("/")
             if p not in ("real_time",) and not p.startswith("iterations:")]
    group, side = parts[0], parts[1]
    param = None
    for p in parts[2:]:
        m = re.match(r"(?:N|P|threads|busy|window):(\d+)$", p)
        if m:
            param = int(m.group(1))
    return group, side, param


def load(path):
    """Per case: the repetition with the most calls per second."""
    with open(path) as f:
        data = json.load(f)
    best = {}
    spread = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("report: %s failed: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") == "aggregate":
            continue
        key = parse_name(b["run_name"])
        rate = b.get("items_per_second", 0)
        spread.setdefault(key, []).append(rate)
        if key not in best or rate > best[key].get("items_per_second", 0):
            best[key] = b
    for key, rates in spread.items():
        if key[0] == "contention":
            rates = sorted(rates)
            median = dict(best[key])
            median["items_per_second"] = rates[len(rates) // 2]
            best[key] = median
    return data["context"], best, spread


def cost_ns(b):
    """Wall time per call, from the calls per second the case reported."""
    return 1e9 / b["items_per_second"]


def sides_of(results, group):
    sides = sorted({s for g, s, _ in results if g == group})
    variants = [s for s in sides if s not in ("baseline", "floor")]
    variants.sort(key=lambda s: (s != "plugin", s))
    return variants, [s for s in ("baseline", "floor") if s in sides]


def fmt_ns(x):
    if x >= 1e6:
        return "%.2f ms" % (x / 1e6)
    if x >= 1e4:
        return "%.1f us" % (x / 1e3)
    return "%.0f ns" % x


def fmt_ratio(x):
    if x < 0.1:
        return "%.2g" % x
    return "%.2f" % x if x < 10 else "%.0f" % x


def timing_table(results, spread, group):
    variants, others = sides_of(results, group)
    params = sorted({p for g, _, p in results if g == group},
                    key=lambda p: -1 if p is None else p)
    head = ([PARAM[group]] if group in PARAM else []) + \
        ["%s" % s for s in variants + others]
    if group == "contention":
        head = [PARAM[group]] + ["%s calls/s" % s for s in variants + others]
    ratio_heads = []
    for v in variants:
        for o in others:
            ratio_heads.append("%s/%s" % (v, o))
    if len(variants) > 1:
        ratio_heads.append("%s/%s" % (variants[0], variants[1]))
    lines = ["| " + " | ".join(head + ratio_heads) + " |",
             "|" + "---|" * (len(head) + len(ratio_heads))]
    behind = []
    for p in params:
        cost = {}
        for s in variants + others:
            b = results.get((group, s, p))
            if b is not None:
                cost[s] = cost_ns(b)
        row = [str(p)] if group in PARAM else []
        for s in variants + others:
            if s not in cost:
                row.append("-")
            elif group == "contention":
                rates = spread[(group, s, p)]
                row.append("%.0fk (%.0f-%.0fk)" % (
                    1e6 / cost[s], min(rates) / 1e3, max(rates) / 1e3))
            else:
                row.append(fmt_ns(cost[s]))
        for v in variants:
            for o in others:
                if v in cost and o in cost:
                    r = cost[v] / cost[o]
                    row.append(fmt_ratio(r))
                    if o == "baseline" and r > 1.0:
                        behind.append((group, v, p, r))
                else:
                    row.append("-")
        if len(variants) > 1:
            a, b = variants[0], variants[1]
            row.append(fmt_ratio(cost[a] / cost[b]) if a in cost and b in cost
                       else "-")
        lines.append("| " + " | ".join(row) + " |")
    return lines, behind


def memory_table(results):
    rows = sorted(k for k in results if k[0] == "memory")
    if not rows:
        return []
    counters = [("bytes_per_pending", "bytes per pending call", "%.0f"),
                ("bytes_after_peak", "bytes held after the peak", "%.0f"),
                ("table_after_peak", "table size after the peak", "%.0f"),
                ("allocs_per_sync", "allocations per sync call", "%.2f"),
                ("allocs_per_async", "allocations per async call", "%.2f")]
    lines = ["| side | P | " + " | ".join(c[1] for c in counters) + " |",
             "|" + "---|" * (2 + len(counters))]
    order = {"plugin": 0, "baseline": 9}
    rows.sort(key=lambda k: (order.get(k[1], 5), k[1], k[2]))
    for key in rows:
        b = results[key]
        lines.append("| %s | %d | " % (key[1], key[2]) +
                     " | ".join(c[2] % b[c[0]] for c in counters) + " |")
    return lines


def table_acquire(results):
    rows = sorted(k for k in results if k[0] == "table_acquire")
    if not rows:
        return []
    sides = sorted({k[1] for k in rows}, key=lambda s: (s != "plugin", s))
    lines = ["| table | none in use | all but the last in use | busy/idle |",
             "|---|---|---|---|"]
    for s in sides:
        idle = results.get(("table_acquire", s, 0))
        busy = results.get(("table_acquire", s, 1))
        if idle is None or busy is None:
            continue
        lines.append("| %s | %s | %s | %s |" % (
            s, fmt_ns(cost_ns(idle)), fmt_ns(cost_ns(busy)),
            fmt_ratio(cost_ns(busy) / cost_ns(idle))))
    return lines


def plot(results, group, out_png, ylabel, logy):
    variants, others = sides_of(results, group)
    with tempfile.TemporaryDirectory() as tmp:
        series = []
        for s in variants + others:
            pts = sorted((p, results[(g, ss, p)]) for g, ss, p in results
                         if g == group and ss == s)
            if not pts:
                continue
            dat = os.path.join(tmp, s + ".dat")
            with open(dat, "w") as f:
                for p, b in pts:
                    c = cost_ns(b)
                    f.write("%d %g\n" % (p, 1e9 / c if group == "contention"
                                         else c))
            series.append((s, dat))
        script = [
            "set terminal pngcairo size 800,500 font 'DejaVu Sans,11'",
            "set output '%s'" % out_png,
            "set title '%s'" % TITLES[group].split(". ", 1)[1].replace("'", ""),
            "set xlabel '%s'" % PARAM[group],
            "set ylabel '%s'" % ylabel,
            "set logscale x 2",
            "set grid",
            "set key top left",
        ]
        if logy:
            script.append("set logscale y 10")
        else:
            script.append("set yrange [0:*]")
        script.append("plot " + ", ".join(
            "'%s' using 1:2 with linespoints lw 2 pt 7 title '%s'" % (dat, s)
            for s, dat in series))
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n",
                       text=True, check=True)


SCALING = [
    ("scaling_inline", "callers",
     "8. Callers answered on their own threads, inside the send "
     "(scaling_inline)"),
    ("scaling_pairs", "pairs",
     "9. Callers each answered by a delivering thread of its own "
     "(scaling_pairs)"),
]


def median_rate(spread, key):
    rates = sorted(spread[key])
    return rates[len(rates) // 2]


def scaling_tables(results, spread):
    """Calls per second over all threads (median of the repetitions) for
    each side; the speed-up, the throughput at T over the throughput at 1 of
    the same side ("T callers reach X times one caller's"); and after/before
    as a ratio of cost per call, like every other ratio of the report."""
    out = []
    for group, what, title in SCALING:
        sides = sorted({s for g, s, _ in results if g == group},
                       key=lambda s: ({"after": 0, "before": 1}.get(s, 2), s))
        if not sides:
            continue
        params = sorted({p for g, _, p in results if g == group})
        head = [what] + ["%s calls/s" % s for s in sides] + \
            ["%s: speed-up over T=1" % s for s in sides]
        if "after" in sides and "before" in sides:
            head.append("after/before (cost)")
        lines = ["| " + " | ".join(head) + " |",
                 "|" + "---|" * len(head)]
        for p in params:
            row = [str(p)]
            rate = {s: median_rate(spread, (group, s, p))
                    for s in sides if (group, s, p) in spread}
            for s in sides:
                row.append(("%.2fM" % (rate[s] / 1e6) if rate[s] >= 1e6 else
                            "%.1fk" % (rate[s] / 1e3)) if s in rate else "-")
            for s in sides:
                one = (group, s, 1)
                row.append(fmt_ratio(rate[s] / median_rate(spread, one))
                           if s in rate and one in spread else "-")
            if "after" in sides and "before" in sides:
                row.append(fmt_ratio(rate["before"] / rate["after"])
                           if "after" in rate and "before" in rate else "-")
            lines.append("| " + " | ".join(row) + " |")
        out += ["## " + title, ""] + lines + [""]
    if any(k[0] == "scaling_counter" for k in results):
        lines = ["| threads | ids per second (all threads) |", "|---|---|"]
        for p in sorted({p for g, _, p in results if g == "scaling_counter"}):
            lines.append("| %d | %.1fM |" % (
                p, median_rate(spread, ("scaling_counter", "counter", p)) / 1e6))
        out += ["## 10. The packet-id counter alone (scaling_counter)", "",
                "T threads drawing ids from one shared counter and doing "
                "nothing else: the most calls per second one counter lets "
                "T callers make.", ""] + lines + [""]
    one = []
    for group, label in (("sync_inline", "answered on the caller's thread"),
                         ("sync_thread", "answered by one delivering thread")):
        a, b = results.get((group, "after", None)), \
            results.get((group, "before", None))
        if a is not None and b is not None:
            one.append("| %s | %s | %s | %s |" % (
                label, fmt_ns(cost_ns(a)), fmt_ns(cost_ns(b)),
                fmt_ratio(cost_ns(a) / cost_ns(b))))
    if one:
        out += ["## 11. One caller, after and before (best repetition)", "",
                "| case | after | before | after/before cost |",
                "|---|---|---|---|"] + one + [""]
    if any(k[0] == "table_pipelined" for k in results):
        lines = ["| window | calls per second (median) | CPU per call |",
                 "|---|---|---|"]
        for p in sorted({p for g, _, p in results
                         if g == "table_pipelined"}):
            key = ("table_pipelined", "plugin", p)
            lines.append("| %d | %.2fM | %.2f us |" % (
                p, median_rate(spread, key) / 1e6,
                results[key].get("cpu_us_per_call", 0)))
        out += ["## The pairing core across cores (table_pipelined)", "",
                "8 callers keep W asynchronous calls each in flight and one "
                "thread delivers every answer, as a transport's socket "
                "thread does (the deliverer polls, so the CPU is an upper "
                "bound).", ""] + lines + [""]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json")
    ap.add_argument("out_md")
    ap.add_argument("plot_dir")
    ap.add_argument("--notes")
    ap.add_argument("--summary",
                    help="Markdown placed first: the summary for users")
    ap.add_argument("--machine", default="")
    ap.add_argument("--command", default="")
    ap.add_argument("--transport", help="JSON of a transport-bench run")
    ap.add_argument("--transport-before",
                    help="JSON of the earlier transport-bench's run")
    ap.add_argument("--nats", help="JSON of a nats-bench run")
    ap.add_argument("--transport-before-commit", default="",
                    help="the commit the earlier transport-bench came from")
    args = ap.parse_args()

    context, results, spread = load(args.json)
    os.makedirs(args.plot_dir, exist_ok=True)
    md_dir = os.path.dirname(os.path.abspath(args.out_md))
    rel = lambda p: os.path.relpath(os.path.abspath(p), md_dir)

    out = ["# Performance", ""]
    if args.summary:
        with open(args.summary) as f:
            out += [f.read().strip(), ""]
    out += ["Generated by `bench/run` from one run of `kvx_bench`; do not edit "
            "by hand (the summary at the top comes from `bench/summary.md`, "
            "the notes at the end from `bench/notes.md`).", "",
            "## Machine", ""]
    out += [args.machine.strip(), ""]
    reps = max((len(v) for v in spread.values()), default=0)
    out += ["Run: %s, %d repetition(s) per case, load average at start %s." % (
        context.get("date", "?"), reps,
        " ".join("%.2f" % x for x in context.get("load_avg", []))), ""]
    if args.command:
        out += ["Command: `%s`" % args.command, ""]
    out += ["## How to read the tables", "",
            "- Cost is wall time per call, from the calls per second each "
            "case reports. Repetitions run in random order. With one caller "
            "the figure is the best repetition, since load from elsewhere on "
            "a shared machine only adds time; under contention it is the "
            "median, with the range of all repetitions in brackets, since "
            "there scheduling can also add throughput. `results.json` holds "
            "every repetition.",
            "- *plugin* is the plug-in as built, through `ICommAgent` and "
            "`IMessageService::HandleMessage`. *baseline* is a hand-written "
            "correlator: a `std::mutex`-guarded `std::unordered_map` from "
            "packet id to `std::promise`, the caller waiting on its "
            "`std::future` with a timeout. *floor* is the same pipe with no "
            "correlation (cases 1, 3, 4: the answer is picked up directly; "
            "cases 2, 5: a bare `std::condition_variable` hand-back).",
            "- *listwalk*, in runs before 2026-12-24 only, is the plug-in "
            "built with the pending-call table as it was before it had an "
            "index (every slot taken and every lookup walked the slot "
            "list); plugin/listwalk is after over before. That build is "
            "retired; its figures are kept in the notes.",
            "- All sides use the same host messages from one recycling "
            "factory and write the same request fields.",
            "- *after* and *before* are the libraries built from this tree "
            "and from commit 014bba5, both opened with `dlopen` in the same "
            "run.",
            "- Ratios are ratios of cost, *a/b* the cost of *a* over the cost "
            "of *b*, in every table, those of calls per second included: "
            "below 1 the first side is cheaper (serves more calls per "
            "second). The scaling tables (cases 8 to 10) give no ratio of two "
            "sides but a speed-up: the total throughput of T threads over "
            "that of one thread of the same side, named as such.",
            ""]

    all_behind = []
    for group in GROUPS:
        if not any(k[0] == group for k in results):
            continue
        lines, behind = timing_table(results, spread, group)
        all_behind += behind
        out += ["## " + TITLES[group], ""] + lines + [""]
        if group in PARAM:
            png = os.path.join(args.plot_dir, group + ".png")
            if group == "contention":
                plot(results, group, png, "calls per second (all callers)",
                     False)
            else:
                plot(results, group, png, "ns per call", True)
            out += ["![%s](%s)" % (group, rel(png)), ""]

    mem = memory_table(results)
    if mem:
        out += ["## 6. Memory", "",
                "Heap bytes are the allocator's usable sizes of the blocks "
                "made (host messages excluded: they come prewarmed from the "
                "recycling factory). The table's size after the peak is its "
                "slots for the plug-in and its hash buckets for the "
                "baseline.", ""] + mem + [""]

    acq = table_acquire(results)
    if acq:
        out += ["## 7. The pending-call table alone: take a slot and give "
                "it back (16384 slots)", ""] + acq + [""]

    out += scaling_tables(results, spread)

    growth = []
    for v in sides_of(results, "pending")[0]:
        lo, hi = results.get(("pending", v, 1)), results.get(("pending", v, 16384))
        idle = results.get(("table_acquire", v, 0))
        busy = results.get(("table_acquire", v, 1))
        if lo is None or hi is None:
            continue
        line = ("- %s: one more call with 16384 pending costs %.2f times what "
                "it costs with 1 pending" % (v, cost_ns(hi) / cost_ns(lo)))
        if idle is not None and busy is not None:
            line += ("; taking a slot with all but one in use costs %.2f times "
                     "taking one with none in use" %
                     (cost_ns(busy) / cost_ns(idle)))
        growth.append(line + ".")
    if growth:
        out += ["## Cost against the number of pending calls", ""] + \
            growth + [""]

    out += ["## Where the plug-in costs more than the baseline", ""]
    if all_behind:
        for group, v, p, r in all_behind:
            where = TITLES[group].split(". ", 1)[1]
            at = " at %s=%s" % (PARAM[group], p) if group in PARAM else ""
            out.append("- %s: %s%s, %.2f times the baseline's cost." % (
                v, where, at, r))
    else:
        out.append("- Nowhere in this run.")
    out.append("")

    if args.transport and os.path.exists(args.transport):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import transport_report
        out += transport_report.section(args.transport, args.plot_dir, rel,
                                        args.transport_before,
                                        args.transport_before_commit)

    if args.nats and os.path.exists(args.nats):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import nats_report
        out += nats_report.section(args.nats)

    if args.notes and os.path.exists(args.notes):
        with open(args.notes) as f:
            out += ["## Notes", "", f.read().strip(), ""]

    with open(args.out_md, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
