#!/usr/bin/env python3
"""The operator's endpoint of both programs, end to end on loopback.

Usage: run_ops.py SCENARIO HOST SERVICE CONFIG WORKDIR
SCENARIO is one of:
  prometheus  Debian's prometheus scrapes a service and a host every
              200 ms while the host runs (each on a free loopback port,
              its data in WORKDIR). The totals it stored must equal the
              JSON summaries the two print at exit, a rate() over the run
              must match the run's own requests per second, and each
              program's exposition must parse with python3-prometheus-
              client by the naming rules.
  health      /healthz and /readyz of a host whose service is not there
              yet: alive and not ready while it waits, ready once the
              service is up and answers, not ready after its run. The
              service is ready while it serves, and tells the notify
              socket of systemd's protocol (NOTIFY_SOCKET, a datagram
              socket of the test's) READY=1 once it does and STOPPING=1
              when it stops. SIGUSR1 makes either print one status line
              and go on; SIGHUP changes nothing. A malformed address ends
              either program with exit 2, a port in use with exit 4, each
              with one line.
  nats        both programs on a nats-server of the test's: two service
              instances (one on two subscriptions), which the server's
              monitor counts as the README says (the connections of
              /subsz?subs=1&test=kvx.req.NAME) and names by program and
              instance (/connz, the answer connections too), and a host on
              three connections; the host's
              scrape after its run and each service's after the host's
              run, parsed by python3-prometheus-client, equal their JSON
              summaries, and the host is not ready once its run ended.
              CONFIG is then the NATS configuration.
Every wait is bounded; child processes are killed on the way out.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "transport_e2e"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "nats_e2e"))

from run_transport import Failure, Proc, last_json  # noqa: E402

DEADLINE_S = 100
SCRAPE_S = 0.2
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def free_port():
    """A loopback TCP port nobody listens on now (bound to 0, released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    """(status, body) of a GET; an HTTP error status is an answer too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:  # nobody listens (any more)
        return 0, f"unreachable: {e}"


def wait_for(what, check, deadline, every=0.1):
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not in time")
        time.sleep(every)


def start_service(service, config, extra, deadline):
    svc = Proc("service", [service, "--config", config, "--endpoint",
                           "tcp://127.0.0.1:0", "--insecure", "--json"] +
               extra)
    m = svc.wait_line("stderr", r"listening on (tcp://\S+)", deadline)
    return svc, m.group(1)


# --- prometheus ---

class Prometheus:
    def __init__(self, workdir, targets, deadline):
        self.port = free_port()
        os.makedirs(workdir, exist_ok=True)
        conf = os.path.join(workdir, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 200ms\n"
                    "  scrape_timeout: 150ms\nscrape_configs:\n")
            for job, port in targets.items():
                f.write(f"  - job_name: {job}\n    static_configs:\n"
                        f"      - targets: ['127.0.0.1:{port}']\n")
        data = os.path.join(workdir, "data")
        shutil.rmtree(data, ignore_errors=True)
        self.log = open(os.path.join(workdir, "prometheus.log"), "w")
        self.p = subprocess.Popen(
            [PROMETHEUS, f"--config.file={conf}",
             f"--storage.tsdb.path={data}",
             f"--web.listen-address=127.0.0.1:{self.port}",
             "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("prometheus ready", lambda: self._ready(), deadline, 0.2)

    def _ready(self):
        if self.p.poll() is not None:
            raise Failure(f"prometheus ended with exit {self.p.returncode}; "
                          f"see {self.log.name}")
        return get(f"http://127.0.0.1:{self.port}/-/ready", 1)[0] == 200

    def query(self, expr, at=None):
        """The instant vector of `expr`: {labels tuple: value}."""
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode(params))
        status, body = get(url)
        reply = json.loads(body)
        if status != 200 or reply.get("status") != "success":
            raise Failure(f"query {expr!r}: {status} {body[:300]}")
        out = {}
        for r in reply["data"]["result"]:
            labels = tuple(sorted((k, v) for k, v in r["metric"].items()
                                  if k not in ("job", "instance")))
            out[labels] = float(r["value"][1])
        return out

    def samples(self, job, name):
        return self.query(f'count_over_time({name}{{job="{job}"}}[10m])')

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def parse_exposition(text, program, failures):
    """The exposition by an independent parser, and the naming rules: every
    family of the programs' is kvx_-prefixed with help; a counter's samples
    end in _total; a histogram's buckets rise to +Inf, which is its
    count."""
    from prometheus_client.parser import text_string_to_metric_families
    families = {f.name: f for f in text_string_to_metric_families(text)}
    ours = {n: f for n, f in families.items() if n.startswith("kvx_")}
    if len(ours) < 10:
        failures.append(f"{program}: only {sorted(ours)} parsed")
    for name, f in ours.items():
        if not f.documentation:
            failures.append(f"{program}: {name} has no help")
        for s in f.samples:
            if f.type == "counter" and not s.name.endswith(("_total",
                                                            "_created")):
                failures.append(f"{program}: counter sample {s.name}")
            if f.type == "counter" and s.value < 0:
                failures.append(f"{program}: {s.name} is negative")
        if f.type == "histogram":
            by_series = {}
            for s in f.samples:
                key = tuple(sorted((k, v) for k, v in s.labels.items()
                                   if k != "le"))
                by_series.setdefault(key, {})[
                    s.name[len(name):] + s.labels.get("le", "")] = s.value
            for key, series in by_series.items():
                buckets = [v for k, v in series.items()
                           if k.startswith("_bucket")]
                if buckets != sorted(buckets) or \
                        series.get("_bucket+Inf") != series.get("_count"):
                    failures.append(f"{program}: {name}{key} buckets "
                                    f"{series}")
        if f.type not in ("counter", "gauge", "histogram"):
            failures.append(f"{program}: {name} has type {f.type}")
    return ours


def scraped_equal(prom, job, expected, failures):
    """Each (metric selector, value) of `expected` against the last value
    Prometheus stored for it (the stale markers it writes once a program
    ended are not samples of a range)."""
    for selector, want in expected:
        got = prom.query(f"last_over_time({selector}[10m])")
        value = sum(got.values()) if got else None
        if value != float(want):
            failures.append(f"{job}: {selector} scraped {value}, summary "
                            f"{want}")


def run_prometheus(host, service, config, workdir, deadline, failures):
    host_port, service_port = free_port(), free_port()
    prom = Prometheus(workdir, {"host": host_port, "service": service_port},
                      deadline)
    procs = []
    try:
        svc, endpoint = start_service(
            service, config,
            ["--metrics-listen", f"127.0.0.1:{service_port}"], deadline)
        procs.append(svc)
        wait_for("a scrape of the service",
                 lambda: prom.samples("service", "kvx_messages_alive"),
                 deadline)
        # The exposition while the service is idle; the host's below, while
        # it runs.
        _, text = get(f"http://127.0.0.1:{service_port}/metrics")
        parse_exposition(text, "service", failures)
        h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                          "--threads", "4", "--calls", "3000",
                          "--metrics-listen", f"127.0.0.1:{host_port}",
                          "--metrics-linger-ms", "2000", "--json"])
        procs.append(h)
        h.wait_line("stderr", r"^metrics: http://", deadline)
        wait_for("a scrape of the host's calls", lambda: any(
            v > 0 for v in prom.query(
                'kvx_host_requests_total{job="host"}').values()), deadline)
        _, text = get(f"http://127.0.0.1:{host_port}/metrics")
        parse_exposition(text, "host", failures)
        # The summary comes right after the run: the run's end, in the
        # clock Prometheus stamps its samples with.
        h.wait_line("stdout", r"^\{", deadline)
        ended = time.time()
        code, out = h.finish(deadline)
        if code != 0:
            failures.append(f"host exit code {code}")
        hs = last_json(out["stdout"])
        # Two scrapes of the service past the host's end, then its summary.
        time.sleep(3 * SCRAPE_S)
        svc.p.send_signal(signal.SIGTERM)
        scode, sout = svc.finish(deadline)
        if scode != 0:
            failures.append(f"service exit code {scode}")
        ss = last_json(sout["stdout"])

        m, t = hs["modes"], hs["transport"]
        host_expected = [
            ('kvx_host_requests_total{mode="sync"}', m["sync"]["calls"]),
            ('kvx_host_requests_total{mode="async"}', m["async"]["calls"]),
            ('kvx_host_requests_total{mode="oneway"}', m["oneway"]["sends"]),
            ('kvx_host_oneway_sends_total{outcome="send_failed"}',
             m["oneway"]["send_failed"]),
            ('kvx_host_unmatched_answers_total', hs["unmatched_answers"]),
            ('kvx_host_late_answers', hs["late_answers_released"]),
            ('kvx_host_oneway_undelivered_total', hs["oneway_undelivered"]),
            ('kvx_host_answers_total', hs["ledger"]["answers"]),
            ('kvx_messages_created_total', hs["messages_created"]),
            ('kvx_messages_released_total', hs["messages_released"]),
            ('kvx_transport_connects_total', t["connects"]),
            ('kvx_transport_disconnects_total', t["disconnects"]),
            ('kvx_transport_not_delivered_total', t["not_delivered"]),
            ('kvx_transport_frames_sent_total', t["sent"]),
            ('kvx_transport_frames_rejected_total', t["rejected"]),
            ('kvx_transport_waits_total', t["waited"]),
        ]
        for mode in ("sync", "async"):
            for outcome in ("answered", "timed_out", "send_failed",
                            "not_delivered", "wrong"):
                host_expected.append(
                    (f'kvx_host_calls_total{{mode="{mode}",'
                     f'outcome="{outcome}"}}', m[mode][outcome]))
            host_expected.append(
                (f'kvx_host_call_latency_seconds_count{{mode="{mode}"}}',
                 m[mode]["answered"]))
        scraped_equal(prom, "host",
                      [(s.replace("}", ',job="host"}') if "}" in s
                        else s + '{job="host"}', v)
                       for s, v in host_expected], failures)

        st = ss["stage"]
        service_expected = [
            ('kvx_service_requests_total{kind="sync"}', st["sync_requests"]),
            ('kvx_service_requests_total{kind="async"}', st["async_requests"]),
            ('kvx_service_requests_total{kind="oneway"}',
             st["oneway_consumed"]),
            ('kvx_service_stage_outcomes_total{outcome="answered"}',
             st["answered"]),
            ('kvx_service_stage_outcomes_total{outcome="dropped"}',
             st["dropped"]),
            ('kvx_service_stage_outcomes_total{outcome="late"}', st["late"]),
            ('kvx_service_refused_total{reason="queue_full"}',
             st["queue_full"]),
            ('kvx_service_stage_expired_total{when="on_arrival"}',
             st["expired_on_arrival"]),
            ('kvx_service_stage_expired_total{when="in_queue"}',
             st["expired_in_queue"]),
            ('kvx_service_stage_queue_depth', 0),
            ('kvx_service_answers_total', ss["answers"]),
            ('kvx_service_frames_total', ss["frames"]),
            ('kvx_messages_created_total', ss["messages_created"]),
            ('kvx_transport_frames_sent_total', ss["sent"]),
            ('kvx_transport_dropped_total{reason="unroutable"}',
             ss["unroutable"]),
        ]
        for reason, n in ss["over_budget_by_reason"].items():
            service_expected.append(
                (f'kvx_service_refused_total{{reason="{reason}"}}', n))
        scraped_equal(prom, "service",
                      [(s.replace("}", ',job="service"}') if "}" in s
                        else s + '{job="service"}', v)
                       for s, v in service_expected], failures)

        # The rate over the run, at its end, against its own requests per
        # second.
        elapsed = hs["elapsed_s"]
        window_ms = int(elapsed * 1000)
        rate = sum(prom.query(
            f'rate(kvx_host_requests_total{{job="host"}}[{window_ms}ms])',
            at=ended).values())
        rps = hs["requests_per_s"]
        print(f"rate() over {window_ms} ms at the run's end: {rate:.0f}/s; "
              f"the run's own: {rps:.0f}/s over {elapsed:.2f}s")
        if not 0.7 * rps <= rate <= 1.3 * rps:
            failures.append(f"rate {rate:.0f}/s against the run's {rps:.0f}/s")
        if elapsed < 1.0:
            failures.append(f"the run took {elapsed:.2f}s: too short to rate")
    finally:
        for p in procs:
            p.kill()
        prom.close()


# --- health ---

def check_health(url, want_ready, phrase, what, failures):
    code, body = get(url + "/healthz")
    if code != 200 or body != "ok\n":
        failures.append(f"{what}: /healthz {code} {body!r}")
    code, body = get(url + "/readyz")
    if (code == 200) != want_ready or phrase not in body:
        failures.append(f"{what}: /readyz {code} {body!r}, expected "
                        f"{'200' if want_ready else '503'} with {phrase!r}")


def expect_exit(command, code, phrase, failures):
    p = subprocess.run(command, capture_output=True, text=True, timeout=30)
    lines = [line for line in p.stderr.splitlines() if "error" in line]
    if p.returncode != code or len(lines) != 1 or phrase not in lines[0]:
        failures.append(f"{command[-2:]}: exit {p.returncode}, error lines "
                        f"{lines}, expected {code} with {phrase!r}")


def told_systemd(notify):
    """The lines of the next datagram on the notify socket; none in 10 s:
    an empty list."""
    try:
        return notify.recv(4096).decode().split("\n")
    except socket.timeout:
        return []


def run_health(host, service, config, workdir, deadline, failures):
    procs = []
    try:
        port = free_port()
        endpoint = f"tcp://127.0.0.1:{free_port()}"
        h = Proc("host", [host, "--config", config, "--endpoint", endpoint,
                          "--connect-timeout-ms", "30000", "--threads", "2",
                          "--calls", "4000", "--metrics-listen", str(port),
                          "--metrics-linger-ms", "3000", "--json"])
        procs.append(h)
        h.wait_line("stderr", r"^metrics: http://127\.0\.0\.1:", deadline)
        url = f"http://127.0.0.1:{port}"
        # Before: the service is not there.
        time.sleep(0.3)
        check_health(url, False, "waiting for a service at " + endpoint,
                     "host before its service", failures)
        # The port is taken now: either program refuses it.
        for program in (host, service):
            expect_exit([program, "--config", config, "--insecure",
                         "--metrics-listen", f"127.0.0.1:{port}"]
                        if program == service else
                        [program, "--config", config, "--metrics-listen",
                         f"127.0.0.1:{port}"],
                        4, f"cannot listen at 127.0.0.1:{port} for metrics",
                        failures)
        os.makedirs(workdir, exist_ok=True)
        notify_path = os.path.join(workdir, "notify.sock")
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(10)
        os.environ["NOTIFY_SOCKET"] = notify_path
        try:
            svc = Proc("service", [service, "--config", config, "--endpoint",
                                   endpoint, "--insecure", "--json",
                                   "--metrics-listen", "127.0.0.1:0"])
        finally:
            del os.environ["NOTIFY_SOCKET"]
        procs.append(svc)
        m = svc.wait_line("stderr", r"^metrics: (http://\S+)/metrics",
                          deadline)
        surl = m.group(1)
        told = told_systemd(notify)
        if "READY=1" not in told or \
                f"STATUS=serving {endpoint}" not in told:
            failures.append(f"service told systemd {told}, expected READY=1 "
                            f"and STATUS=serving {endpoint}")
        check_health(surl, True, "ready", "service once it told READY=1",
                     failures)
        # During: the host connects and its calls are answered.
        def host_ready():
            if h.p.poll() is not None:
                raise Failure(f"host ended (exit {h.p.returncode}) before "
                              "it was ready")
            return get(url + "/readyz")[0] == 200
        wait_for("host ready", host_ready, deadline)
        check_health(url, True, "ready", "host during its run", failures)
        # SIGUSR1: one status line each, and both go on; SIGHUP: nothing.
        for p, pattern in ((h, r"^status: \d+ requests .*; ready$"),
                           (svc, r"^status: serving; \d+ requests")):
            p.p.send_signal(signal.SIGHUP)
            p.p.send_signal(signal.SIGUSR1)
            p.wait_line("stderr", pattern, deadline)
        check_health(surl, True, "ready", "service serving", failures)
        # After: the run ended, the endpoint lingers.
        h.wait_line("stdout", r"^\{", deadline)
        check_health(url, False, "the run ended", "host after its run",
                     failures)
        code, _ = h.finish(deadline)
        if code != 0:
            failures.append(f"host exit code {code}")
        svc.p.send_signal(signal.SIGTERM)
        told = told_systemd(notify)
        if "STOPPING=1" not in told:
            failures.append(f"service told systemd {told} on SIGTERM")
        scode, sout = svc.finish(deadline)
        if scode != 0:
            failures.append(f"service exit code {scode}")
        notify.close()
        statuses = [line for line in sout["stderr"]
                    if line.startswith("status:")]
        if len(statuses) != 1:
            failures.append(f"service status lines: {statuses}")
        # Malformed addresses: usage errors.
        for bad, phrase in (("127.0.0.1:99999", "the port must be"),
                            ("no-such-host:80", "the host must be"),
                            ("127.0.0.1:", "the port must be")):
            expect_exit([host, "--config", config, "--metrics-listen", bad],
                        2, phrase, failures)
            expect_exit([service, "--config", config, "--insecure",
                         "--metrics-listen", bad], 2, phrase, failures)
    finally:
        for p in procs:
            p.kill()


# --- nats ---

def scrape(url):
    """{(name, labels tuple): value} of a program's exposition."""
    from prometheus_client.parser import text_string_to_metric_families
    code, text = get(url + "/metrics")
    if code != 200:
        raise Failure(f"{url}/metrics: {code}")
    out = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            out[(sample.name, tuple(sorted(sample.labels.items())))] = \
                sample.value
    return out


def compare(what, samples, expected, failures):
    for (name, labels), want in expected:
        got = samples.get((name, tuple(sorted(labels.items()))))
        if got != float(want):
            failures.append(f"{what}: {name}{labels} scraped {got}, summary "
                            f"{want}")


def run_nats(host, service, config, workdir, deadline, failures):
    import natsrig
    rig = natsrig.Rig(workdir)
    try:
        server = rig.server("ops")
        server.start()
        services = []
        # The first instance takes its requests on two subscriptions: the
        # monitor's count of instances is of connections, not of
        # subscriptions.
        for i in range(2):
            svc = rig.proc(f"service{i}", [
                service, "--config", config, "--nats", server.url, "--insecure",
                "--json", "--metrics-listen", "127.0.0.1:0",
                "--subscriptions", str(2 - i)])
            url = svc.wait_line("stderr", r"^metrics: (http://\S+)/metrics",
                                deadline).group(1)
            svc.wait_line("stderr", r"^ready: serving kvx\.req\.e2e",
                          deadline)
            services.append((svc, url))
        subs = server.monitor("subsz?subs=1&test=kvx.req.e2e")
        instances = len({sub.get("cid") for sub in
                         subs.get("subscriptions_list") or []})
        if subs.get("total") != 3 or instances != 2:
            failures.append(f"the monitor counts {instances} instances of "
                            f"kvx.req.e2e on {subs.get('total')} "
                            "subscriptions; 2 run, on 3")
        connections = 3
        h = rig.proc("host", [host, "--config", config, "--nats", server.url,
                              "--insecure", "--connections", str(connections),
                              "--metrics-listen", "127.0.0.1:0",
                              "--metrics-linger-ms", "3000", "--json"])
        url = h.wait_line("stderr", r"^metrics: (http://\S+)/metrics",
                          deadline).group(1)
        # Every connection named by its program and instance, as the
        # server's /connz shows them (the host's once its calls began),
        # each of the host's connections with the host's name.
        wait_for("the host's connections", lambda: sum(
            c.get("name", "").startswith("commagent-host")
            for c in server.monitor("connz")["connections"]) == connections,
            deadline)
        names = sorted(c.get("name", "")
                       for c in server.monitor("connz")["connections"])
        # Without authentication each instance's subscriptions answer on
        # connections of their own (separate_answers), one each, named
        # after the instance.
        want = sorted([f"commagent-service e2e {svc.p.pid}"
                       for svc, _ in services] +
                      [f"commagent-service e2e {svc.p.pid} answers"
                       for i, (svc, _) in enumerate(services)
                       for _ in range(2 - i)] +
                      ["commagent-host nats-e2e"] * connections)
        if names != want:
            failures.append(f"/connz names {names}, expected {want}")
        h.wait_line("stdout", r"^\{", deadline)
        hs = json.loads(h.seen["stdout"][-1])
        host_scrape = scrape(url)
        check_health(url, False, "the run ended", "host after its run",
                     failures)
        code, _ = h.finish(deadline)
        if code != 0:
            failures.append(f"host exit code {code}")
        m, t = hs["modes"], hs["transport"]
        if t.get("connections") != connections:
            failures.append(f"the host's books count "
                            f"{t.get('connections')} connections, "
                            f"{connections} made")
        expected = [(("kvx_host_requests_total", {"mode": mode}),
                     m[mode]["calls" if mode != "oneway" else "sends"])
                    for mode in ("sync", "async", "oneway")]
        for mode in ("sync", "async"):
            for outcome in ("answered", "timed_out", "send_failed",
                            "not_delivered", "wrong"):
                expected.append((("kvx_host_calls_total",
                                  {"mode": mode, "outcome": outcome}),
                                 m[mode][outcome]))
        nats = {"transport": "nats"}
        expected += [
            (("kvx_transport_no_responders_total", nats), t["no_responders"]),
            (("kvx_transport_disconnects_total", nats), t["disconnects"]),
            (("kvx_transport_reconnects_total", nats), t["reconnects"]),
            (("kvx_transport_publish_failures_total", nats),
             t["publish_failures"]),
            (("kvx_transport_slow_consumer_dropped_total", nats),
             t["slow_consumer_dropped"]),
            (("kvx_transport_frames_sent_total", nats), t["published"]),
            (("kvx_host_unmatched_answers_total", {}),
             hs["unmatched_answers"]),
            (("kvx_messages_created_total", {}), hs["messages_created"]),
            (("kvx_messages_alive", {}), hs["messages_alive"]),
        ]
        compare("host", host_scrape, expected, failures)
        served = 0
        for svc, url in services:
            service_scrape = scrape(url)
            svc.p.send_signal(signal.SIGTERM)
            scode, sout = svc.finish(deadline)
            if scode != 0:
                failures.append(f"{svc.name} exit code {scode}")
            ss = last_json(sout["stdout"])
            st = ss["stage"]
            served += st["sync_requests"] + st["async_requests"]
            compare(svc.name, service_scrape, [
                (("kvx_service_requests_total", {"kind": "sync"}),
                 st["sync_requests"]),
                (("kvx_service_requests_total", {"kind": "async"}),
                 st["async_requests"]),
                (("kvx_service_requests_total", {"kind": "oneway"}),
                 st["oneway_consumed"]),
                (("kvx_service_stage_outcomes_total", {"outcome": "answered"}),
                 st["answered"]),
                (("kvx_service_answers_total", {}), ss["answers"]),
                (("kvx_service_no_reply_total", {}), ss["no_reply"]),
                (("kvx_transport_publish_failures_total", nats),
                 ss["publish_failures"]),
                (("kvx_transport_disconnects_total", nats),
                 ss["disconnects"]),
                (("kvx_messages_created_total", {}), ss["messages_created"]),
            ], failures)
        if served != hs["calls"]:
            failures.append(f"the services took {served} calls, the host "
                            f"made {hs['calls']}")
    finally:
        rig.close()


def main():
    scenario, host, service, config, workdir = sys.argv[1:6]
    deadline = time.monotonic() + DEADLINE_S
    run = {"prometheus": run_prometheus, "health": run_health,
           "nats": run_nats}[scenario]
    failures = []
    try:
        run(host, service, config, workdir, deadline, failures)
    except Failure as e:
        failures.append(str(e))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"ok: {scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
