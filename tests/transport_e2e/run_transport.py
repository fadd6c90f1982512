#!/usr/bin/env python3
"""End-to-end runs of commagent-host over the transport to commagent-service.

Usage: run_transport.py SCENARIO HOST SERVICE CONFIG WORKDIR
SCENARIO is one of:
  restart     tcp on 127.0.0.1: the service is killed (SIGKILL) in the middle
              of the run and started again on the same endpoint; the host
              must account for every message and get answers again. Calls
              made during the outage time out: no answer is made up.
  restart_fail_fast
              the same with the transport's fail_fast on: calls made while
              no service is connected return at once with the host-made
              not-delivered answer.
  restart_own_sockets
              the same with asynchronous and one-way requests on the
              callers' own sockets (own_socket_calls).
  garbage     ipc: the service replaces a share of its answers by malformed
              frames; the host must count every one by reason and survive.
  no_service  the host finds no service and ends with exit code 4.
  services    tcp on 127.0.0.1: three services; the second is killed
              (SIGKILL) in the middle of the run and started again. Only
              calls in flight to it may go unanswered, and every answer
              the others sent reaches its caller.
  window      ipc: 8 callers each keep 1024 asynchronous calls
              in flight against a service that answers at once. A burst
              far over the connections' high-water marks is held back, not
              dropped: every call is answered, none times out and none is
              not delivered.
Every wait is bounded; child processes are killed on the way out.
"""
import os
import sys

# The shared modules leave no compiled file in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "support"))

import json  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402

from e2e import Failure, Proc, check_message_books, last_json  # noqa: E402,F401

DEADLINE_S = 90


def host_then_service(h, svc, deadline):
    """The host's run to its end, then the service stopped: the failures
    list (with the host's exit code when it is not 0), the host's summary,
    the service's exit code and its output."""
    code, out = h.finish(deadline)
    svc.p.send_signal(signal.SIGTERM)
    scode, sout = svc.finish(deadline)
    failures = []
    if code != 0:
        failures.append(f"host exit code {code}")
    return failures, last_json(out["stdout"]), scode, sout


def check_host_books(s, failures):
    def check(ok, what):
        if not ok:
            failures.append(what)
    check(s["ok"] is True and s["problems"] == [], f"problems {s['problems']}")
    check_message_books(s, check)
    for name in ("sync", "async"):
        m = s["modes"][name]
        check(m["answered"] + m["timed_out"] + m["send_failed"] +
              m["not_delivered"] + m["wrong"] == m["calls"],
              f"{name}: calls do not add up")
    t = s["transport"]
    check(s["pipe"] == "transport", "the host did not use the transport")
    check(t["registrations"] == 1, f"registrations {t['registrations']}")
    check(t["encode_failures"] == 0, "requests failed to encode")
    check(t["delivered"] <= t["frames_received"],
          "more answers delivered than frames received")
    check(s["late_answers_released"] >= 0, "negative late answers")
    check(s["unmatched_answers"] == 0,
          f"{s['unmatched_answers']} answers matched no call")
    return check


def run_restart(host, service, config, workdir, deadline, fail_fast=False,
                own_sockets=False):
    procs = []
    try:
        first = Proc("service", [service, "--insecure", "--config", config, "--endpoint",
                                 "tcp://127.0.0.1:*", "--report-every", "250"])
        procs.append(first)
        endpoint = first.wait_line("stdout", r"listening on (tcp://\S+)",
                                   deadline).group(1)
        # The outage costs answers by design; the share is not what this
        # scenario checks.
        h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                          "--json", "--no-progress",
                          "--min-answered-percent", "0",
                          "--fail-fast", "1" if fail_fast else "0",
                          "--own-socket-calls", "1" if own_sockets else "0"])
        procs.append(h)
        # Mid-run: the workload makes about 6000 requests.
        first.wait_line("stdout", r"^requests: (1[5-9]|[2-9])\d\d\d$",
                        deadline)
        first.kill()
        # The host notices before the service is back, so the restart is
        # one it has to recover from.
        h.wait_line("stderr", r"lost the service", deadline)
        # Away for several of the callers' timeouts (60 ms), so that calls
        # are made while no service is connected.
        time.sleep(0.3)
        second = Proc("service (restarted)",
                      [service, "--insecure", "--config", config, "--endpoint", endpoint,
                       "--json"])
        procs.append(second)
        # With --json every line but the summary is on standard error.
        second.wait_line("stderr", r"listening on", deadline)
        up = second.last_time
        h.wait_line("stderr", r"connected to", deadline)
        # Seen from here: both lines pass through this script's readers.
        print(f"restart: answering again {h.last_time - up:.3f} s after the "
              f"service was up")
        failures, s, scode, sout = host_then_service(h, second, deadline)
        svc = last_json(sout["stdout"])
        check = check_host_books(s, failures)
        t = s["transport"]
        check(t["connects"] == 2, f"connects {t['connects']}, expected 2")
        check(t["disconnects"] >= 1, "the host saw no disconnection")
        not_delivered = sum(s["modes"][m]["not_delivered"]
                            for m in ("sync", "async"))
        if fail_fast:
            # Calls in flight when the service died still time out; those
            # made while it was away are answered at once by the host.
            check(not_delivered > 0, "fail_fast: no call was told at once")
            check(not_delivered == t["fail_fast_answers"],
                  f"{not_delivered} calls told not delivered, the transport "
                  f"made {t['fail_fast_answers']} such answers")
        else:
            check(s["timed_out"] > 0, "the outage made no call time out")
            # The callers' longest wait counts the calls that timed out:
            # at least their timeout (the configuration's 60 ms).
            for m in ("sync", "async"):
                if s["modes"][m]["timed_out"] > 0:
                    waited = s["modes"][m]["longest_wait_us"]
                    check(60000 <= waited < 1060000,
                          f"{m}: longest wait {waited} us with calls timed "
                          "out after 60 ms")
            check(not_delivered == 0 and t["fail_fast_answers"] == 0,
                  f"{not_delivered} calls got a made-up answer without "
                  "fail_fast")
        check(t["not_delivered"] > 0,
              "the outage left no request unsent")
        if own_sockets:
            check(t["direct_async"] > 0,
                  "no request went on a caller's own socket")
        check(t["delivered_since_connect"] > 0,
              "no answer after the service came back")
        check(t["rejected"] == 0 and t["multipart"] == 0,
              "frames refused without garbage")
        # One-way frames the socket dropped are among all frames it dropped.
        check(0 <= t["oneway_undelivered"] <= t["would_block"] +
              t["queue_full"] + t["refused"] + t["encode_failures"],
              f"{t['oneway_undelivered']} one-way sends undelivered, more "
              "than the frames dropped")
        check(s["oneway_undelivered"] == t["oneway_undelivered"],
              "the summary and the transport disagree on one-way sends")
        check(scode == 0 and svc["ok"] is True and svc["messages_alive"] == 0
              and svc["double_releases"] == 0,
              f"restarted service books: exit {scode}, {svc}")
        check(svc["requests"] > 0, "the restarted service got no request")
        check(svc["registrations"] == 1,
              f"the restarted service got {svc['registrations']} "
              "registrations; the host must send it again on reconnecting")
        check(t["delivered_since_connect"] <= svc["answers"],
              "the host got more answers after the restart than the "
              "restarted service sent")
        return failures, s
    finally:
        for p in procs:
            p.kill()


def run_garbage(host, service, config, workdir, deadline):
    endpoint = "ipc://" + os.path.join(workdir, "garbage.ipc")
    procs = []
    try:
        svc = Proc("service", [service, "--config", config, "--endpoint",
                               endpoint, "--garbage-percent", "3",
                               "--late-percent", "0", "--json"])
        procs.append(svc)
        svc.wait_line("stderr", r"listening on ipc://", deadline)
        h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                          "--calls", "600", "--json", "--no-progress"])
        procs.append(h)
        failures, s, scode, sout = host_then_service(h, svc, deadline)
        v = last_json(sout["stdout"])
        check = check_host_books(s, failures)
        t = s["transport"]
        sent = v["garbage"]
        check(all(n > 0 for n in sent.values()),
              f"the service did not send every kind of garbage: {sent}")
        for kind, n in sent.items():
            got = (t["multipart"] if kind == "multipart"
                   else t["rejected_by_reason"][kind])
            check(got == n, f"{kind}: the service sent {n}, the host "
                            f"counted {got}")
        check(t["delivered"] == v["answers"],
              f"the host delivered {t['delivered']} answers, the service "
              f"sent {v['answers']}")
        check(scode == 0 and v["ok"] is True, f"service books: {v}")
        return failures, s
    finally:
        for p in procs:
            p.kill()


def run_no_service(host, service, config, workdir, deadline):
    endpoint = "ipc://" + os.path.join(workdir, "nobody.ipc")
    h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                      "--connect-timeout-ms", "300", "--no-progress"])
    try:
        code, out = h.finish(deadline)
    finally:
        h.kill()
    failures = []
    if code != 4:
        failures.append(f"exit code {code}, expected 4")
    if not any("no service answered at " + endpoint in line
               for line in out["stderr"]):
        failures.append("no error line naming the endpoint; stderr: " +
                        " | ".join(out["stderr"][-8:]))
    return failures, None


def run_services(host, service, config, workdir, deadline):
    procs = []
    try:
        svcs, endpoints = [], []
        for i in range(3):
            p = Proc(f"service {i}", [service, "--insecure", "--config", config,
                                      "--endpoint", "tcp://127.0.0.1:*",
                                      "--drop-percent", "0",
                                      "--late-percent", "0",
                                      "--report-every", "250", "--json"])
            procs.append(p)
            svcs.append(p)
            # With --json every line but the summary is on standard error.
            endpoints.append(p.wait_line("stderr", r"listening on (tcp://\S+)",
                                         deadline).group(1))
        # A timeout long enough that no call times out for slowness (a
        # sanitized build): a call that does was in flight to the killed
        # service.
        h = Proc("host", [host, "--config", config, "--endpoint",
                          ",".join(endpoints), "--calls", "3000",
                          "--timeout-ms", "1000", "--late-percent", "0",
                          "--json", "--no-progress"])
        procs.append(h)
        svcs[1].wait_line("stderr", r"^requests: (1000|1250|1500)$",
                          deadline)
        svcs[1].kill()
        h.wait_line("stderr", r"lost the service", deadline)
        again = Proc("service 1 (restarted)",
                     [service, "--insecure", "--config", config, "--endpoint", endpoints[1],
                      "--drop-percent", "0", "--late-percent", "0", "--json"])
        procs.append(again)
        again.wait_line("stderr", r"listening on", deadline)
        code, out = h.finish(deadline)
        books = []
        for p in (svcs[0], svcs[2], again):
            p.p.send_signal(signal.SIGTERM)
            scode, sout = p.finish(deadline)
            books.append((p.name, scode, last_json(sout["stdout"])))

        failures = []
        if code != 0:
            failures.append(f"host exit code {code}")
        s = last_json(out["stdout"])
        check = check_host_books(s, failures)
        t = s["transport"]
        check(t["endpoints"] == 3, f"endpoints {t['endpoints']}")
        check(t["connects"] == 4, f"connects {t['connects']}, expected 4")
        # Nothing is dropped or late by design: a call without its answer
        # was in flight to the killed service, and a caller has at most
        # async_batch calls in flight.
        config_text = open(config).read()
        threads = int(re.search(r'threads="(\d+)"', config_text).group(1))
        batch = int(re.search(r'async_batch="(\d+)"', config_text).group(1))
        check(s["timed_out"] <= threads * batch,
              f"{s['timed_out']} calls timed out; at most {threads * batch} "
              "can have been in flight to the killed service")
        sent_by_survivors = 0
        for name, scode, v in books:
            check(scode == 0 and v["ok"] is True and v["messages_alive"] == 0
                  and v["double_releases"] == 0, f"{name} books: {v}")
            check(v["requests"] > 0, f"{name} got no request")
            sent_by_survivors += v["answers"]
        check(t["delivered"] >= sent_by_survivors,
              f"the host delivered {t['delivered']} answers, the services "
              f"that lived sent {sent_by_survivors}")
        check(s["wrong_answers"] == 0, "wrong answers")
        return failures, s
    finally:
        for p in procs:
            p.kill()


def run_window(host, service, config, workdir, deadline):
    procs = []
    try:
        # The service's budget covers the host's window (8 x 1024 in
        # flight on one connection): a request past a peer's budget is
        # refused by design, and this scenario is about the transport.
        # Small high-water marks on both sides make sure the window is far
        # over what the connection holds, however fast the machine.
        # ipc: a Unix socket buffers far less than loopback TCP, so the
        # window does not all fit in the kernel either.
        endpoint = "ipc://" + os.path.join(workdir, "window.sock")
        svc = Proc("service", [service, "--config", config, "--endpoint",
                               endpoint, "--delay-us", "0",
                               "--jitter-us", "0", "--drop-percent", "0",
                               "--late-percent", "0",
                               "--peer-messages", "20000",
                               "--total-messages", "40000",
                               "--receive-hwm", "16", "--send-hwm", "16",
                               "--json"])
        procs.append(svc)
        svc.wait_line("stderr", r"listening on", deadline)
        # Timeouts far above a call's time even in a sanitized build: a
        # call that times out or is not delivered was lost, not slow.
        h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                          "--threads", "8", "--sync", "0", "--async", "1",
                          "--oneway", "0", "--batch", "1024",
                          "--calls", "4096", "--timeout-ms", "20000",
                          "--send-timeout-ms", "5000", "--send-hwm", "16",
                          "--receive-hwm", "4",
                          "--late-percent", "0", "--drop-percent", "0",
                          "--json", "--no-progress"])
        procs.append(h)
        failures, s, scode, sout = host_then_service(h, svc, deadline)
        check = check_host_books(s, failures)
        t = s["transport"]
        a = s["modes"]["async"]
        check(a["calls"] == 8 * 4096, f"{a['calls']} asynchronous calls")
        check(a["answered"] == a["calls"],
              f"{a['answered']} of {a['calls']} answered")
        check(s["timed_out"] == 0, f"{s['timed_out']} calls timed out")
        check(t["not_delivered"] == 0,
              f"{t['not_delivered']} requests not delivered")
        check(t["would_block"] == 0 and t["queue_full"] == 0,
              f"dropped: would_block {t['would_block']}, "
              f"queue_full {t['queue_full']}")
        v = last_json(sout["stdout"])
        check(scode == 0 and v["ok"] is True and v["messages_alive"] == 0,
              f"service books: {v}")
        return failures, s
    finally:
        for p in procs:
            p.kill()


def main():
    scenario, host, service, config, workdir = sys.argv[1:6]
    os.makedirs(workdir, exist_ok=True)
    deadline = time.monotonic() + DEADLINE_S
    run = {"restart": run_restart,
           "restart_fail_fast": lambda *a: run_restart(*a, fail_fast=True),
           "restart_own_sockets":
               lambda *a: run_restart(*a, own_sockets=True),
           "garbage": run_garbage,
           "no_service": run_no_service, "services": run_services,
           "window": run_window}[scenario]
    try:
        failures, summary = run(host, service, config, workdir, deadline)
    except Failure as e:
        failures, summary = [str(e)], None
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if summary is not None:
            print("host summary:", json.dumps(summary, indent=1))
        return 1
    if summary is not None:
        t = summary["transport"]
        print(f"{scenario}: {summary['calls']} calls, {summary['answered']} "
              f"answered, {summary['timed_out']} timed out, "
              f"{t['connects']} connections, {t['rejected']} frames refused, "
              f"{t['would_block']} frames dropped, of them "
              f"{t['oneway_undelivered']} one-way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
