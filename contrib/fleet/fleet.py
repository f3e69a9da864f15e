#!/usr/bin/env python3
"""A simulated fleet of hosts on one machine, watched as a real fleet is watched.

Each host is a network namespace of its own on a bridge, running its own zxagentd (on a
generated host description), zxmgm-exporter, snmpd and zxmgm-snmp. A monitoring namespace runs
the Prometheus shards, which scrape the exporters and the SNMP polls of the hosts the
inventory assigns them (shards.py: rendezvous hashing balanced by series), alert to one
Alertmanager and remote-write to one store (VictoriaMetrics); a global Prometheus that
federates one aggregate per host and watches the shards; Debian's prometheus-snmp-exporter,
which polls every host's snmpd; and a webhook that keeps the Alertmanager's notifications.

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

import yaml

sys.dont_write_bytecode = True  # the modules beside it leave no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shards as shardlib  # noqa: E402

NET = "198.18.0"
MON_ADDRESS = f"{NET}.2"
EXPORTER_PORT = 9873
SNMP_EXPORTER_PORT = 9116
SHARD_PORT = 9090  # shard k listens on SHARD_PORT + k; the global server after the last shard
MAX_SHARDS = 16  # so that the global server stays below the SNMP exporter's port
ALERTMANAGER_PORT = 9193  # above every shard's and the global server's port
ALERTMANAGER_CLUSTER_PORT = 9194
STORE_PORT = 8428
# What a host costs its shard, for balancing and for sample_limit: the exporter's default
# families as Prometheus stores them (7 a circuit, 11 a port, about 140 a host, the error
# counters most of them) and the SNMP poll's three columns a circuit.
SERIES_PER_CIRCUIT = 7 + 3
SERIES_PER_PORT = 11
SERIES_PER_HOST = 150
SERIES_BUDGET = 10_000_000  # a shard of 64 GiB (docs/scaling.md)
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
        "alertmanager": shutil.which("prometheus-alertmanager"),
        "store": shutil.which("victoria-metrics"),
    }
    missing = [name for name, path in found.items() if not path or not os.access(path, os.X_OK)]
    if missing:
        raise RuntimeError(f"not found: {', '.join(missing)} (build {build}; tools/deps.sh installs "
                           "snmpd, prometheus, prometheus-snmp-exporter, prometheus-alertmanager and "
                           "victoria-metrics)")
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


def host_series(description):
    """The series a host's exporter costs a shard, from its description."""
    ports = [p for c in description["cards"] for p in c["ports"]]
    circuits = sum(len(p.get("dlcis", [])) for p in ports)
    return SERIES_PER_HOST + SERIES_PER_PORT * len(ports) + SERIES_PER_CIRCUIT * circuits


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
    def up(self, hosts, build, circuits, events, shards, interval, alert_for, notify=None):
        """notify: Alertmanager's (group_wait, group_interval) when not as shipped."""
        if self.state["namespaces"]:
            raise RuntimeError(f"{self.dir} holds a fleet already: fleet.py down --dir {self.dir}")
        if not 1 <= hosts <= 240:
            raise RuntimeError("--hosts: 1 to 240")
        if not 1 <= shards <= MAX_SHARDS:
            raise RuntimeError(f"--shards: 1 to {MAX_SHARDS}")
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
            self.state["hosts"].append({"name": name, "ns": ns, "address": address,
                                        "series": host_series(json.loads((d / "host.json").read_text()))})
            self.save()
            self.start(f"{name}/zxagentd", ns,
                       [tools["zxagentd"], "--foreground", "--socket", str(d / "agent.sock"),
                        "--host", str(d / "host.json")], d / "zxagentd.log")
            (d / "snmpd.conf").write_text("\n".join([
                f"agentaddress udp:{address}:161", "master agentx",
                f"agentXSocket {d / 'agentx.sock'}", f"rocommunity public {NET}.0/24", ""]))
            self.start(f"{name}/snmpd", ns,
                       # No SMUX: the subagent speaks AgentX, and nothing should listen on
                       # TCP 199 for a protocol no one here uses.
                       [tools["snmpd"], "-f", "-Lf", str(d / "snmpd.log"), "-C", "-c",
                        str(d / "snmpd.conf"), "-p", str(d / "snmpd.pid"), "-I", "-smux"],
                       d / "snmpd.out",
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

        self.monitoring(tools, shards, interval, alert_for, notify)
        return self

    def monitoring(self, tools, shards, interval, alert_for, notify):
        m = self.dir / "mon"
        m.mkdir(exist_ok=True)
        ns = f"{self.state['prefix']}-mon"
        alertmanager = f"{MON_ADDRESS}:{ALERTMANAGER_PORT}"
        store = f"http://{MON_ADDRESS}:{STORE_PORT}"
        self.state.update({"alertmanager": f"http://{alertmanager}", "store": store})
        self.save()

        # The store first, so that the shards' first writes find it.
        self.start("mon/store", ns, [
            tools["store"], f"-httpListenAddr={MON_ADDRESS}:{STORE_PORT}",
            f"-storageDataPath={m / 'store'}", "-retentionPeriod=1d",
            # A sample is queryable this long after it is written; the default (30 s) is
            # for scrapes of 15 s or more.
            f"-search.latencyOffset={max(1, 2 * int(interval))}s"], m / "store.log")

        webhook_port = m / "webhook.port"
        self.start("mon/webhook", ns, [
            sys.executable, str(HERE / "webhook.py"), "--listen", MON_ADDRESS,
            "--port-file", str(webhook_port), "--log", str(m / "notifications.jsonl")],
            m / "webhook.log")
        wait_for(webhook_port.exists, 10, "the webhook's port")
        webhook = f"http://{MON_ADDRESS}:{webhook_port.read_text().strip()}/zxmgm"
        self.state["webhook"] = webhook
        (m / "alertmanager.yml").write_text(json.dumps(
            alertmanager_config(webhook, notify), indent=1))
        (m / "alertmanager").mkdir(exist_ok=True)
        # Explicit addresses for both the API and the cluster's gossip: left out, the cluster
        # listens on every address of the namespace.
        self.start("mon/alertmanager", ns, [
            tools["alertmanager"], f"--config.file={m / 'alertmanager.yml'}",
            f"--storage.path={m / 'alertmanager'}", f"--web.listen-address={alertmanager}",
            f"--cluster.listen-address={MON_ADDRESS}:{ALERTMANAGER_CLUSTER_PORT}",
            f"--cluster.advertise-address={MON_ADDRESS}:{ALERTMANAGER_CLUSTER_PORT}"],
            m / "alertmanager.log")

        write_monitoring_files(m, self.state["hosts"], shards, interval, alert_for)
        for k in range(shards):
            self.prometheus(tools, f"shard{k}", SHARD_PORT + k,
                            shard_config(m, k, interval, alertmanager, store, self.state["hosts"]))
        self.prometheus(tools, "global", SHARD_PORT + shards,
                        global_config(m, shards, interval, alertmanager))
        self.start("mon/snmp_exporter", ns,
                   [tools["snmp_exporter"], f"--config.file={m / 'snmp.yml'}",
                    f"--web.listen-address={MON_ADDRESS}:{SNMP_EXPORTER_PORT}"], m / "snmp_exporter.log")
        for name, port in self.servers().items():
            wait_for(lambda: self.ready(port), 30, f"prometheus {name} ready")
        wait_for(lambda: self.ready(ALERTMANAGER_PORT), 30, "alertmanager ready")
        wait_for(lambda: self.ready(STORE_PORT, "/health"), 30, "the store ready")
        # A server that could not bind its port has exited while another answered for it.
        gone = [p["name"] for p in self.state["processes"] if not alive(p["pid"])]
        if gone:
            raise RuntimeError(f"exited: {', '.join(gone)} (logs in {self.dir})")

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
    def http(self, port, path, body=None):
        """GET path on port of the monitoring namespace, or POST body (JSON) there."""
        r = run("ip", "netns", "exec", f"{self.state['prefix']}-mon", sys.executable, "-c",
                "import sys,urllib.request;"
                "data=sys.argv[2].encode() if len(sys.argv)>2 else None;"
                "q=urllib.request.Request(sys.argv[1],data=data,"
                "headers={'Content-Type':'application/json'} if data else {});"
                "sys.stdout.write(urllib.request.urlopen(q, timeout=5).read().decode())",
                f"http://{MON_ADDRESS}:{port}{path}", *([json.dumps(body)] if body is not None else []),
                check=False)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "failed")
        return r.stdout

    def ready(self, port, path="/-/ready"):
        try:
            self.http(port, path)
            return True
        except RuntimeError:
            return False

    def query(self, server, expr):
        """The instant vector of expr on server ("shard0", "global", ..., or "store") as a list
        of (labels, value)."""
        port = STORE_PORT if server == "store" else self.servers()[server]
        answer = json.loads(self.http(port,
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


def alertmanager_config(webhook, notify=None):
    """The shipped Alertmanager configuration, its receivers posting to webhook, and with
    notify = (group_wait, group_interval) the waits shortened for a test."""
    config = yaml.safe_load((SOURCE / "contrib" / "alertmanager" / "alertmanager.yml").read_text())
    for receiver in config["receivers"]:
        for hook in receiver.get("webhook_configs", []):
            hook["url"] = webhook
    if notify:
        config["route"]["group_wait"], config["route"]["group_interval"] = notify
    return config


def shard_targets(hosts, shards):
    """{shard number: [host, ...]}, a host's exporter and SNMP poll on one shard."""
    placed = shardlib.assign({h["name"]: h["series"] for h in hosts},
                             [str(k) for k in range(shards)])
    return {k: [h for h in hosts if placed[h["name"]] == str(k)] for k in range(shards)}


def write_monitoring_files(m, hosts, shards, interval, alert_for):
    """What the servers read: the rules (every alert's `for:` replaced by alert_for when a
    test asks so), the SNMP module, the inventory, each shard's targets (file_sd), and the
    global server's rules written from the inventory."""
    rules = m / "rules"
    rules.mkdir(exist_ok=True)
    for source in (SOURCE / "contrib" / "prometheus" / "zxmgm.rules.yml", HERE / "global.rules.yml"):
        text = source.read_text()
        if alert_for:
            text = re.sub(r"(\n\s+for:)\s*\S+", rf"\1 {alert_for}", text)
        (rules / source.name).write_text(text)
    shutil.copy(HERE / "fleet.rules.yml", rules / "fleet.rules.yml")
    (m / "snmp.yml").write_text((HERE / "snmp.yml").read_text())
    (m / "inventory.json").write_text(json.dumps(
        [{"host": h["name"], "address": h["address"], "series": h["series"]} for h in hosts], indent=1))
    targets = m / "targets"
    targets.mkdir(exist_ok=True)
    for k, mine in shard_targets(hosts, shards).items():
        for job, port in (("zxmgm", EXPORTER_PORT), ("zxmgm_snmp", 161)):
            path = targets / f"shard{k}-{job}.json"
            partial = path.with_suffix(".partial")  # file_sd reads whole files only
            partial.write_text(json.dumps([{"targets": [f"{h['address']}:{port}"],
                                            "labels": {"host": h["name"]}} for h in mine], indent=1))
            os.replace(partial, path)
    # The inventory as series on the global server, for ZxmgmHostMissing, and the budget.
    (rules / "inventory.rules.yml").write_text(json.dumps({"groups": [{
        "name": "zxmgm.inventory", "rules": [
            {"record": "zxmgm:shard_head_series:budget", "expr": f"vector({SERIES_BUDGET})"}] + [
            {"record": "zxmgm:inventory_host:info", "expr": "vector(1)",
             "labels": {"host": h["name"]}} for h in hosts]}]}, indent=1))


def sample_limit(hosts):
    # A target that answers twice what its host should have is refused whole rather than
    # let grow its shard: the largest host's share, doubled.
    return 2 * max(h["series"] for h in hosts)


def shard_config(m, k, interval, alertmanager, store, hosts):
    seconds = f"{interval}s"
    targets = m / "targets"
    return {
        "global": {"scrape_interval": seconds, "scrape_timeout": seconds,
                   "evaluation_interval": seconds, "external_labels": {"shard": str(k)}},
        "rule_files": [str(m / "rules" / "zxmgm.rules.yml"), str(m / "rules" / "fleet.rules.yml")],
        "alerting": {"alertmanagers": [{"static_configs": [{"targets": [alertmanager]}]}]},
        "remote_write": [{"url": f"{store}/api/v1/write",
                          "queue_config": {"batch_send_deadline": seconds}}],
        "scrape_configs": [
            self_scrape(SHARD_PORT + k),
            {"job_name": "zxmgm", "sample_limit": sample_limit(hosts),
             "file_sd_configs": [{"files": [str(targets / f"shard{k}-zxmgm.json")],
                                  "refresh_interval": "30s"}]},
            {"job_name": "zxmgm_snmp", "metrics_path": "/snmp", "sample_limit": sample_limit(hosts),
             "params": {"module": ["zxmgm_fr"]},
             "file_sd_configs": [{"files": [str(targets / f"shard{k}-zxmgm_snmp.json")],
                                  "refresh_interval": "30s"}],
             "relabel_configs": [
                 {"source_labels": ["__address__"], "target_label": "__param_target"},
                 {"source_labels": ["__param_target"], "target_label": "instance"},
                 {"target_label": "__address__",
                  "replacement": f"{MON_ADDRESS}:{SNMP_EXPORTER_PORT}"}]}]}


def global_config(m, shards, interval, alertmanager):
    seconds = f"{interval}s"
    shard_targets_ = [{"targets": [f"{MON_ADDRESS}:{SHARD_PORT + k}"], "labels": {"shard": str(k)}}
                      for k in range(shards)]
    return {
        "global": {"scrape_interval": seconds, "scrape_timeout": seconds,
                   "evaluation_interval": seconds},
        "rule_files": [str(m / "rules" / "global.rules.yml"), str(m / "rules" / "inventory.rules.yml")],
        "alerting": {"alertmanagers": [{"static_configs": [{"targets": [alertmanager]}]}]},
        "scrape_configs": [
            self_scrape(SHARD_PORT + shards),
            # Each shard's own metrics: head series, notifications, its Alertmanagers.
            {"job_name": "zxmgm_shard", "static_configs": shard_targets_},
            # Only what global.rules.yml reads. The shards' own timestamps are not kept: with
            # them, a series the shard stopped having lingers here for 5 minutes, since no
            # staleness marker is written for a federated sample that merely stops coming.
            {"job_name": "zxmgm_federate", "honor_labels": True, "honor_timestamps": False,
             "metrics_path": "/federate",
             "params": {"match[]": ['{__name__="instance:zxmgm_up:max"}']},
             "static_configs": shard_targets_}]}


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
                  + ", ".join(f"{n} :{p}" for n, p in fleet.servers().items())
                  + f"; alertmanager {fleet.state['alertmanager']}, store {fleet.state['store']}")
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
