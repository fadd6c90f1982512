"""A lab of Linux network namespaces on one machine, made and removed by
the run itself: one namespace per lab host, each with a single interface
eth0 on a private address 10.77.0.N/24, joined by a bridge that lives in a
namespace of its own. Nothing of the lab is in the machine's own network
namespace, and no lab namespace has a route beyond 10.77.0.0/24, so no
packet of the lab can reach any other network: verify() checks both.

A link is cut by nftables rules that silently drop what crosses a host's
eth0 (both directions, one direction, or only to and from some peers) and
healed by flushing that namespace's ruleset.

Names: every namespace is PREFIX-PID-HOST, PID being this run's process,
so that two runs never share one. clean_stale() removes the namespaces of
earlier runs of this lab whose process is gone (a run killed before its
own cleanup), and only those: it matches PREFIX-PID- and checks PID.

Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN for `ip netns`); without it
Lab() raises NoPrivileges saying so.
"""
import ipaddress
import os
import re
import subprocess
import sys

PREFIX = "kvxlab"
SUBNET = ipaddress.ip_network("10.77.0.0/24")
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"
NFT = "/usr/sbin/nft" if os.path.exists("/usr/sbin/nft") else "nft"


class LabError(Exception):
    pass


class NoPrivileges(LabError):
    pass


def run(*cmd, stdin=None, check=True, timeout=20):
    r = subprocess.run(list(cmd), input=stdin, capture_output=True,
                       text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise LabError(f"{' '.join(cmd)}: exit {r.returncode}: "
                       f"{(r.stderr or r.stdout).strip()[-300:]}")
    return r.stdout


def namespaces():
    out = run(IP, "netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def kill_namespace(name):
    """Kills every process inside namespace `name` (by its id), then
    deletes it."""
    pids = run(IP, "netns", "pids", name, check=False).split()
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass
    run(IP, "netns", "delete", name, check=False)


def clean_stale():
    """Deletes the namespaces of earlier runs of this lab whose process no
    longer exists. Answers their names."""
    rx = re.compile(rf"^{PREFIX}-(\d+)-")
    gone = []
    for name in namespaces():
        m = rx.match(name)
        if not m or int(m.group(1)) == os.getpid():
            continue
        if os.path.exists(f"/proc/{m.group(1)}"):
            continue  # a lab run still going: its namespaces are its own
        kill_namespace(name)
        gone.append(name)
    return gone


class Host:
    """One lab host: a namespace with eth0 at `addr`."""

    def __init__(self, lab, name, addr):
        self.lab = lab
        self.name = name
        self.addr = addr
        self.ns = f"{lab.tag}-{name}"

    def exec_prefix(self):
        """What runs a command inside this host's namespace (ip netns
        exec replaces itself with the command: the pid is the program's)."""
        return [IP, "netns", "exec", self.ns]

    def run(self, *cmd, **kw):
        return run(*self.exec_prefix(), *cmd, **kw)

    def nft(self, ruleset):
        run(*self.exec_prefix(), NFT, "-f", "-", stdin=ruleset)

    def cut(self, direction="both", peers=None):
        """Drops what crosses eth0: `direction` "both", "in" (only what
        comes to this host) or "out" (only what it sends); with `peers`
        (hosts), only what goes to or comes from them."""
        match_in = match_out = ""
        if peers:
            addrs = ", ".join(p.addr for p in peers)
            match_in = f"ip saddr {{ {addrs} }} "
            match_out = f"ip daddr {{ {addrs} }} "
        rules = [f"table inet {PREFIX} {{"]
        if direction in ("both", "in"):
            rules.append("  chain in { type filter hook input priority 0; "
                         f'iifname "eth0" {match_in}drop; }}')
        if direction in ("both", "out"):
            rules.append("  chain out { type filter hook output priority 0; "
                         f'oifname "eth0" {match_out}drop; }}')
        rules.append("}")
        self.nft("\n".join(rules) + "\n")

    def heal(self):
        self.run(NFT, "flush", "ruleset")

    def reaches(self, other, timeout=0.3):
        """Whether a TCP connection attempt from this host to `other` gets
        an answer (accepted or refused) within `timeout`: a cut link lets
        it time out. Port 9, where nothing of the lab listens."""
        out = self.run(sys.executable, "-c",
                       "import socket, sys\n"
                       "s = socket.socket()\n"
                       "s.settimeout(float(sys.argv[2]))\n"
                       "try:\n"
                       "    s.connect((sys.argv[1], 9))\n"
                       "    print('yes')\n"
                       "except ConnectionRefusedError:\n"
                       "    print('yes')\n"
                       "except OSError:\n"
                       "    print('no')\n",
                       other.addr, str(timeout))
        return out.strip() == "yes"


class Lab:
    """The namespaces of one run. close() removes them all, with anything
    still running inside."""

    def __init__(self, hosts):
        """`hosts`: names in order; each gets 10.77.0.(index + 1)."""
        if os.geteuid() != 0:
            raise NoPrivileges(
                "the partition lab needs root: it makes network namespaces, "
                "veth pairs and nftables rules (CI runs it as root)")
        self.tag = f"{PREFIX}-{os.getpid()}"
        self.stale = clean_stale()
        self.bridge_ns = f"{self.tag}-br"
        self.made = []
        self.hosts = {}
        try:
            self._make(hosts)
        except BaseException:
            self.close()
            raise

    def _add_ns(self, name):
        r = subprocess.run([IP, "netns", "add", name], capture_output=True,
                           text=True, timeout=20)
        if r.returncode != 0:
            message = r.stderr.strip()
            if "permitted" in message or "denied" in message:
                raise NoPrivileges("the partition lab cannot make network "
                                   f"namespaces here: {message}")
            raise LabError(f"ip netns add {name}: {message}")
        self.made.append(name)

    def _make(self, names):
        br = self.bridge_ns
        self._add_ns(br)
        run(IP, "-n", br, "link", "set", "lo", "up")
        run(IP, "-n", br, "link", "add", "br0", "type", "bridge")
        run(IP, "-n", br, "link", "set", "br0", "up")
        for i, name in enumerate(names):
            addr = str(SUBNET.network_address + i + 1)
            h = Host(self, name, addr)
            self._add_ns(h.ns)
            # Both ends are made in the bridge's namespace and one is moved
            # straight into the host's: neither ever exists in the machine's.
            run(IP, "-n", br, "link", "add", f"v-{name}", "type", "veth",
                "peer", "name", "eth0", "netns", h.ns)
            run(IP, "-n", br, "link", "set", f"v-{name}", "master", "br0",
                "up")
            # IPv4 only: no link-local IPv6 chatter on the bridge.
            for key in ("all", "default"):
                run(*h.exec_prefix(), "sysctl", "-qw",
                    f"net.ipv6.conf.{key}.disable_ipv6=1")
            run(IP, "-n", h.ns, "link", "set", "lo", "up")
            run(IP, "-n", h.ns, "addr", "add", f"{addr}/{SUBNET.prefixlen}",
                "dev", "eth0")
            run(IP, "-n", h.ns, "link", "set", "eth0", "up")
            self.hosts[name] = h
        self.verify()

    def verify(self):
        """Fails unless the lab is sealed: the machine's own namespace has
        no lab address and no interface of the lab, and every lab host's
        only routes are on its subnet (no default route, no gateway)."""
        own = run(IP, "-o", "addr", "show")
        for line in own.splitlines():
            for word in line.split():
                if "/" in word:
                    try:
                        net = ipaddress.ip_interface(word).network
                    except ValueError:
                        continue
                    if net.overlaps(SUBNET):
                        raise LabError("the machine's own namespace has an "
                                       f"address in {SUBNET}: {line}")
        links = run(IP, "-o", "link", "show")
        if re.search(r"\bv-[a-z0-9]+@", links):
            raise LabError("a lab interface is in the machine's own "
                           "namespace")
        for h in self.hosts.values():
            routes = run(IP, "-n", h.ns, "-4", "route", "show", "table",
                         "all")
            for line in routes.splitlines():
                words = line.split()
                if not words or words[0] in ("local", "broadcast"):
                    continue
                if words[0] == "default" or "via" in words:
                    raise LabError(f"{h.name} has a route out: {line}")
                if ipaddress.ip_network(words[0]) != SUBNET:
                    raise LabError(f"{h.name} has a route beyond the lab: "
                                   f"{line}")
        if run(IP, "-n", self.bridge_ns, "-4", "addr", "show",
               "scope", "global").strip():
            raise LabError("the bridge's namespace has an address")

    def heal_all(self):
        for h in self.hosts.values():
            h.heal()

    def close(self):
        for name in reversed(self.made):
            kill_namespace(name)
        self.made = []
