#!/usr/bin/env python3
"""A simulated fleet of hosts on one machine, watched as a real fleet is watched.

Each host is a network namespace of its own on a bridge, running its own zxagentd (on a
generated host description), zxmgm-exporter, snmpd and zxmgm-snmp. A monitoring namespace runs
two Prometheus servers that shard the exporters (and the SNMP polls) by hashmod, a global
Prometheus that federates the per-host aggregates and the alerts of both, and Debian's
prometheus-snmp-exporter, which polls every host's snmpd.

  fleet.py up --dir DIR --hosts N [--build BUILD] [--circuits K] [--event HOST:KIND:AT ...]
  fleet.py down --dir DIR
  fleet.py status --dir DIR

Addresses are in 198.18.0.0/24, the range set aside for benchmarking networks (RFC 2544), so
that they cannot clash with a real private network; they exist only inside the namespaces this
script makes. `down` stops exactly what `up` started, as recorded in DIR/fleet.json, and
removes the namespaces. Needs root (namespaces, veth, a bridge).
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

NET = "198.18.0"
MON_ADDRESS = f"{NET}.2"
EXPORTER_PORT = 9873
SNMP_EXPORTER_PORT = 9116
SHARD_PORT = 9090  # shard k listens on SHARD_PORT + k; the global server after the last shard
HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
EVENT_KINDS = ("card_gone", "circuit_inactive")


def host_address(index):
    return f"{NET}.{10 + index}"


def run(*command, check=True):
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {r.stderr.strip()}")
    return r


def binaries(build):
    build = pathlib.Path(build).resolve()
    found = {
        "zxagentd": build / "agentd" / "zxagentd",
        "exporter": build / "exporter" / "zxmgm-exporter",
        "subagent": build / "snmp" / "zxmgm-snmp",
        "snmpd": shutil.which("snmpd"),
        "prometheus": shutil.which("prometheus"),
        "snmp_exporter": shutil.which("prometheus-snmp-exporter"),
    }
    missing = [name for name, path in found.items() if not path or not os.access(path, os.X_OK)]
    if missing:
        raise RuntimeError(f"not found: {', '.join(missing)} (build {build}; tools/deps.sh installs "
                           "snmpd, prometheus and prometheus-snmp-exporter)")
    return {name: str(path) for name, path in found.items()}


def host_description(index, circuits, events):
    """A host of its own size: 1 or 2 cards, a frame relay port of `circuits` circuits on each
    card and a plain port beside it; traffic differs from host to host."""
    cards = []
    for card in range(1, 2 + index % 2):
        dlcis = [{"dlci": 16 + d, "cir": 64, "created": 100,
                  "traffic": {"frames_out": 10 + index + d, "frames_in": 9 + index,
                              "bytes_out": 2500 + 100 * index, "bytes_in": 2400,
                              "becn": 0.01, "fecn": 0.01}} for d in range(circuits)]
        cards.append({"card": card, "ports": [
            {"port": 1, "protocol": 1, "info3": 2048000, "dlcis": dlcis,
             "traffic": {"frames_out": 100, "frames_in": 90, "bytes_out": 25000, "bytes_in": 24000}},
            {"port": 2, "protocol": 0, "info3": 64000,
             "traffic": {"frames_out": 5, "frames_in": 5, "bytes_out": 1200, "bytes_in": 1100}}]})
    described = []
    for kind, at in events:
        if kind == "card_gone":
            described.append({"at": at, "card": len(cards), "card_state": "gone"})
        elif kind == "circuit_inactive":
            described.append({"at": at, "card": 1, "port": 1, "dlci": 16, "status": "inactive"})
    return {"description": f"fleet host {index}", "uptime": 86400 + 1000 * index, "cards": cards,
            "events": described}


class Fleet:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory).resolve()
        self.state_file = self.dir / "fleet.json"
        self.state = {"namespaces": [], "processes": [], "hosts": []}
        if self.state_file.exists():
            self.state = json.loads(self.state_file.read_text())

    def save(self):
        self.state_file.write_text(json.dumps(self.state, indent=1))

    # ---- namespaces and links
    def add_namespace(self, name):
        run("ip", "netns", "add", name)
        self.state["namespaces"].append(name)
        self.save()
        run("ip", "-n", name, "link", "set", "lo", "up")

    def link(self, hub, ns, hub_side, address):
        run("ip", "link", "add", hub_side, "netns", hub, "type", "veth", "peer", "name", "eth0",
            "netns", ns)
        run("ip", "-n", hub, "link", "set", hub_side, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")

    # ---- processes
    def start(self, name, ns, command, log, env=None):
        with open(log, "ab") as out:
            proc = subprocess.Popen(["ip", "netns", "exec", ns, *command], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                    env={**os.environ, **(env or {})})
        # `ip netns exec` execs the command: the pid is the program's.
        self.state["processes"] = [p for p in self.state["processes"] if p["name"] != name]
        self.state["processes"].append({"name": name, "pid": proc.pid, "ns": ns,
                                        "command": command, "log": str(log), "env": env or {}})
        self.save()
        return proc.pid

    def process(self, name):
        return next(p for p in self.state["processes"] if p["name"] == name)

    def kill(self, name, sig=signal.SIGTERM):
        p = self.process(name)
        stop_pids([p["pid"]], sig)

    def restart(self, name):
        p = self.process(name)
        return self.start(name, p["ns"], p["command"], p["log"], p["env"])

    # ---- up
    def up(self, hosts, build, circuits, events, shards, interval, alert_for):
        if self.state["namespaces"]:
            raise RuntimeError(f"{self.dir} holds a fleet already: fleet.py down --dir {self.dir}")
        if not 1 <= hosts <= 240:
            raise RuntimeError("--hosts: 1 to 240")
        self.dir.mkdir(parents=True, exist_ok=True)
        tools = binaries(build)
        prefix = f"zxf{os.getpid() % 100000}"
        self.state.update({"prefix": prefix, "shards": shards, "mon": MON_ADDRESS})
        hub, mon = f"{prefix}-hub", f"{prefix}-mon"
        self.add_namespace(hub)
        run("ip", "-n", hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", hub, "link", "set", "br0", "up")
        self.add_namespace(mon)
        self.link(hub, mon, "mon", MON_ADDRESS)

        for i in range(1, hosts + 1):
            name, ns, address = f"h{i}", f"{prefix}-h{i}", host_address(i)
            d = self.dir / name
            d.mkdir(exist_ok=True)
            (d / "host.json").write_text(json.dumps(
                host_description(i, circuits, events.get(name, [])), indent=1))
            self.add_namespace(ns)
            self.link(hub, ns, name, address)
            self.state["hosts"].append({"name": name, "ns": ns, "address": address})
            self.save()
            self.start(f"{name}/zxagentd", ns,
                       [tools["zxagentd"], "--foreground", "--socket", str(d / "agent.sock"),
                        "--host", str(d / "host.json")], d / "zxagentd.log")
            (d / "snmpd.conf").write_text("\n".join([
                f"agentaddress udp:{address}:161", "master agentx",
                f"agentXSocket {d / 'agentx.sock'}", f"rocommunity public {NET}.0/24", ""]))
            self.start(f"{name}/snmpd", ns,
                       [tools["snmpd"], "-f", "-Lf", str(d / "snmpd.log"), "-C", "-c",
                        str(d / "snmpd.conf"), "-p", str(d / "snmpd.pid")], d / "snmpd.out",
                       env={"SNMP_PERSISTENT_DIR": str(d / "persist"), "MIBS": ""})
        for h in self.state["hosts"]:
            d = self.dir / h["name"]
            wait_for(lambda: (d / "agent.sock").exists(), 10, f"{h['name']}: zxagentd socket")
            self.start(f"{h['name']}/exporter", h["ns"],
                       [tools["exporter"], "--listen", f"{h['address']}:{EXPORTER_PORT}",
                        "--agent", f"unix:{d / 'agent.sock'}"], d / "exporter.log")
            wait_for(lambda: (d / "agentx.sock").exists(), 10, f"{h['name']}: snmpd AgentX socket")
            self.start(f"{h['name']}/subagent", h["ns"],
                       [tools["subagent"], "--foreground", "--agentx-socket", str(d / "agentx.sock"),
                        "--agent", f"unix:{d / 'agent.sock'}", "--refresh", str(interval)],
                       d / "subagent.log", env={"MIBS": ""})

        self.monitoring(tools, shards, interval, alert_for)
        return self

    def monitoring(self, tools, shards, interval, alert_for):
        m = self.dir / "mon"
        m.mkdir(exist_ok=True)
        rules = m / "rules"
        rules.mkdir(exist_ok=True)
        # The alerts as shipped, with their `for:` shortened when a test asks so.
        text = (SOURCE / "contrib" / "prometheus" / "zxmgm.rules.yml").read_text()
        if alert_for:
            text = re.sub(r"(\n\s+for:)\s*\S+", rf"\1 {alert_for}", text)
        (rules / "zxmgm.rules.yml").write_text(text)
        shutil.copy(HERE / "fleet.rules.yml", rules / "fleet.rules.yml")
        (m / "snmp.yml").write_text((HERE / "snmp.yml").read_text())

        exporters = [{"targets": [f"{h['address']}:{EXPORTER_PORT}"], "labels": {"host": h["name"]}}
                     for h in self.state["hosts"]]
        snmp_targets = [{"targets": [f"{h['address']}:161"], "labels": {"host": h["name"]}}
                        for h in self.state["hosts"]]
        seconds = f"{interval}s"
        for k in range(shards):
            shard_filter = [
                {"source_labels": ["__address__"], "modulus": shards, "target_label": "__tmp_shard",
                 "action": "hashmod"},
                {"source_labels": ["__tmp_shard"], "regex": str(k), "action": "keep"}]
            config = {
                "global": {"scrape_interval": seconds, "scrape_timeout": seconds,
                           "evaluation_interval": seconds, "external_labels": {"shard": str(k)}},
                "rule_files": [str(rules / "zxmgm.rules.yml"), str(rules / "fleet.rules.yml")],
                "scrape_configs": [
                    self_scrape(SHARD_PORT + k),
                    {"job_name": "zxmgm", "static_configs": exporters, "relabel_configs": shard_filter},
                    {"job_name": "zxmgm_snmp", "metrics_path": "/snmp",
                     "params": {"module": ["zxmgm_fr"]}, "static_configs": snmp_targets,
                     "relabel_configs": shard_filter + [
                         {"source_labels": ["__address__"], "target_label": "__param_target"},
                         {"source_labels": ["__param_target"], "target_label": "instance"},
                         {"target_label": "__address__",
                          "replacement": f"{MON_ADDRESS}:{SNMP_EXPORTER_PORT}"}]}]}
            self.prometheus(tools, f"shard{k}", SHARD_PORT + k, config)
        federate = {
            "global": {"scrape_interval": seconds, "scrape_timeout": seconds,
                       "evaluation_interval": seconds},
            "scrape_configs": [self_scrape(SHARD_PORT + shards), {
                "job_name": "federate", "honor_labels": True, "metrics_path": "/federate",
                "params": {"match[]": ['{__name__=~"instance:zxmgm_.*"}', '{__name__="ALERTS"}',
                                       '{__name__="up",job=~"zxmgm.*"}']},
                "static_configs": [{"targets": [f"{MON_ADDRESS}:{SHARD_PORT + k}"
                                                for k in range(shards)]}]}]}
        self.prometheus(tools, "global", SHARD_PORT + shards, federate)
        self.start("mon/snmp_exporter", f"{self.state['prefix']}-mon",
                   [tools["snmp_exporter"], f"--config.file={m / 'snmp.yml'}",
                    f"--web.listen-address={MON_ADDRESS}:{SNMP_EXPORTER_PORT}"], m / "snmp_exporter.log")
        for name, port in self.servers().items():
            wait_for(lambda: self.ready(port), 30, f"prometheus {name} ready")

    def prometheus(self, tools, name, port, config):
        d = self.dir / "mon" / name
        d.mkdir(parents=True, exist_ok=True)
        # JSON is YAML: no YAML library needed.
        (d / "prometheus.yml").write_text(json.dumps(config, indent=1))
        self.start(f"mon/{name}", f"{self.state['prefix']}-mon",
                   [tools["prometheus"], f"--config.file={d / 'prometheus.yml'}",
                    f"--storage.tsdb.path={d / 'data'}", f"--web.listen-address={MON_ADDRESS}:{port}",
                    "--web.enable-lifecycle"], d / "prometheus.log")
        self.state.setdefault("servers", {})[name] = port
        self.save()

    def servers(self):
        return self.state.get("servers", {})

    # ---- queries (through the monitoring namespace: nothing is reachable from outside it)
    def http(self, port, path):
        r = run("ip", "netns", "exec", f"{self.state['prefix']}-mon", sys.executable, "-c",
                "import sys,urllib.request;"
                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())",
                f"http://{MON_ADDRESS}:{port}{path}", check=False)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "failed")
        return r.stdout

    def ready(self, port):
        try:
            self.http(port, "/-/ready")
            return True
        except RuntimeError:
            return False

    def query(self, server, expr):
        """The instant vector of expr on server ("shard0", "global", ...) as a list of
        (labels, value)."""
        answer = json.loads(self.http(self.servers()[server],
                                      "/api/v1/query?query=" + urllib.request.quote(expr)))
        if answer.get("status") != "success":
            raise RuntimeError(f"{server}: {expr}: {answer}")
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    # ---- down
    def down(self):
        stop_pids([p["pid"] for p in self.state["processes"]], signal.SIGTERM)
        for ns in reversed(self.state["namespaces"]):
            run("ip", "netns", "del", ns, check=False)
        self.state = {"namespaces": [], "processes": [], "hosts": []}
        self.save()


def self_scrape(port):
    # Each server's own figures (series, samples appended, memory), for measure.py.
    return {"job_name": "prometheus", "static_configs": [{"targets": [f"{MON_ADDRESS}:{port}"]}]}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        # A zombie of ours counts as gone.
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        return True


def stop_pids(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.05)
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out after {seconds} s waiting for {what}")


def parse_events(specs):
    events = {}
    for spec in specs:
        m = re.fullmatch(r"(h\d+):([a-z_]+):(\d+(?:\.\d+)?)", spec)
        if not m or m.group(2) not in EVENT_KINDS:
            raise RuntimeError(f"--event {spec}: HOST:KIND:AT, KIND one of {', '.join(EVENT_KINDS)}")
        events.setdefault(m.group(1), []).append((m.group(2), float(m.group(3))))
    return events


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    up = sub.add_parser("up", help="bring a fleet up")
    up.add_argument("--dir", required=True)
    up.add_argument("--hosts", type=int, default=8)
    up.add_argument("--build", default=str(SOURCE / "build"))
    up.add_argument("--circuits", type=int, default=8, help="circuits on each frame relay port")
    up.add_argument("--event", action="append", default=[],
                    help="HOST:KIND:AT, e.g. h3:card_gone:30 (seconds after the host starts)")
    up.add_argument("--shards", type=int, default=2)
    up.add_argument("--interval", type=float, default=5,
                    help="seconds between scrapes, rule evaluations and subagent sweeps")
    up.add_argument("--alert-for", default="", help="replace every alert's `for:` (e.g. 3s)")
    for name in ("down", "status"):
        sub.add_parser(name).add_argument("--dir", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("fleet.py: needs root for network namespaces")
    fleet = Fleet(args.dir)
    try:
        if args.action == "up":
            interval = int(args.interval) if args.interval == int(args.interval) else args.interval
            fleet.up(args.hosts, args.build, args.circuits, parse_events(args.event), args.shards,
                     interval, args.alert_for)
            print(f"fleet of {args.hosts} hosts up in {fleet.dir}; servers on {MON_ADDRESS}: "
                  + ", ".join(f"{n} :{p}" for n, p in fleet.servers().items()))
        elif args.action == "down":
            fleet.down()
        else:
            for p in fleet.state["processes"]:
                print(f"{p['name']:24} pid {p['pid']:7} {'running' if alive(p['pid']) else 'gone'}")
    except RuntimeError as e:
        if args.action == "up":
            fleet.down()
        sys.exit(f"fleet.py: {e}")


if __name__ == "__main__":
    main()
