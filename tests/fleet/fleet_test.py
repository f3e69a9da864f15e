#!/usr/bin/env python3
"""Simulated fleets, each host in a network namespace of its own, watched by the real engines.

small: eight hosts. Every host's aggregate reaches the global Prometheus through the shards,
which split the hosts with each host's exporter and SNMP poll on one shard; a card vanishing on
one host and a circuit going inactive on another reach the Alertmanager for those hosts and no
other; the SNMP exporter polls every subagent; a host whose exporter is killed is `up == 0` on
its shard and missing at the global server until it is back; nothing in the monitoring
namespace listens on a wildcard address, and no snmpd on SMUX's port.

alerts: four hosts, h2 loses its card. ZxmgmCardVanished for h2 reaches the webhook in a
notification grouped by host, nothing of h2's circuits is notified (a circuit alert under the
card, posted as a shard would, is inhibited while one on another host is sent), and the store
answers for every host's circuits.

usage: fleet_test.py --source DIR --zxagentd PATH --exporter PATH --subagent PATH CASE
Exits 77 (skipped) where namespaces cannot be made or an engine is missing, 1 on a failure.
"""
import argparse
import datetime
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures  # noqa: E402

SKIP = 77
EVENT_AT = 12  # seconds after the hosts start
CIRCUITS = 4  # on each frame relay port


def eventually(what, probe, seconds):
    """Polls probe() until it returns a true value or seconds pass; returns the last value."""
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        try:
            value = probe()
        except RuntimeError as e:
            value = None
            print(f"  {what}: {e}", flush=True)
        if value:
            return value
        time.sleep(0.5)
    return value


def skip_unless_possible():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(SKIP)
    for tool in ("ip", "ss", "snmpd", "prometheus", "prometheus-snmp-exporter",
                 "prometheus-alertmanager", "victoria-metrics"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (tools/deps.sh installs it)")
            sys.exit(SKIP)
    name = f"zxfprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"skipped: cannot make a network namespace here: {r.stderr.strip()}")
        sys.exit(SKIP)
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


def build_dir(args):
    """fleet.py takes a build tree; this one's programs may sit anywhere, so a tree of links."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="zxfleet-build-"))
    for sub, program in (("agentd", args.zxagentd), ("exporter", args.exporter),
                         ("snmp", args.subagent)):
        (d / sub).mkdir()
        (d / sub / pathlib.Path(program).name).symlink_to(pathlib.Path(program).resolve())
    return d


def port_of(url):
    return urllib.parse.urlsplit(url).port


def every_host(fleet, hosts, server, expr):
    seen = {m.get("host") for m, _ in fleet.query(server, expr)}
    return seen if seen >= hosts else None


def alertmanager_alerts(fleet):
    """The alerts the Alertmanager holds that have not ended (a resolved one ends when its
    server said so): {(alertname, host): alert} (fleet.json names the Alertmanager)."""
    answer = json.loads(fleet.http(port_of(fleet.state["alertmanager"]), "/api/v2/alerts"))
    now = datetime.datetime.now(datetime.timezone.utc)
    return {(a["labels"].get("alertname"), a["labels"].get("host")): a for a in answer
            if datetime.datetime.fromisoformat(a["endsAt"].replace("Z", "+00:00")) > now}


def notifications(fleet):
    path = fleet.dir / "mon" / "notifications.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def listeners(fleet, ns):
    r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hlntu"], capture_output=True, text=True)
    return [line.split()[4] for line in r.stdout.splitlines() if line.strip()]


def case_small(fleet, started):
    gone, inactive, killed = "h3", "h5", "h6"
    fleet.up(8, fleet.build, circuits=CIRCUITS,
             events={gone: [("card_gone", EVENT_AT)], inactive: [("circuit_inactive", EVENT_AT)]},
             shards=2, interval=1, alert_for="2s", notify=("1s", "2s"))
    hosts = {h["name"] for h in fleet.state["hosts"]}

    seen = eventually("aggregates", lambda: every_host(fleet, hosts, "global", "instance:zxmgm_up:max"), 30)
    check("every host's aggregate reaches the global server", seen, f"global has {seen}")
    def on_shards(expr):
        return set().union(*({m.get("host") for m, _ in fleet.query(f"shard{k}", expr)}
                             for k in range(2)))

    seen = eventually("snmp", lambda: on_shards('up{job="zxmgm_snmp"} == 1') >= hosts, 30)
    check("the SNMP exporter polls every host's subagent", seen)
    exporters = [{m.get("host") for m, _ in fleet.query(f"shard{k}", 'up{job="zxmgm"}')} for k in range(2)]
    polls = [{m.get("host") for m, _ in fleet.query(f"shard{k}", 'up{job="zxmgm_snmp"}')} for k in range(2)]
    check("the shards split the hosts between them", exporters[0] | exporters[1] == hosts
          and not exporters[0] & exporters[1] and exporters[0] and exporters[1], f"{exporters}")
    check("a host's exporter and SNMP poll are on one shard", exporters == polls,
          f"exporters {exporters}, polls {polls}")
    polled = eventually("snmp rows", lambda: on_shards("frCircuitState") >= hosts, 30)
    check("every host's circuit table reaches Prometheus through SNMP", polled)

    wanted = {("ZxmgmCardVanished", gone), ("ZxmgmCircuitInactive", inactive)}
    alerts = eventually("alerts", lambda: (a := set(alertmanager_alerts(fleet))) >= wanted and a,
                        EVENT_AT + 40 - (time.monotonic() - started))
    check("the card and circuit alerts reach the Alertmanager for their hosts", alerts, f"{alerts}")
    if alerts:
        others = {a for a in alerts if a[1] not in (gone, inactive)}
        check("no other host alerts", not others, f"{others}")

    wild = [a for a in listeners(fleet, f"{fleet.state['prefix']}-mon")
            if not a.startswith(fleet.state["mon"] + ":")]
    check("nothing in the monitoring namespace listens on a wildcard address", not wild, f"{wild}")
    smux = [a for h in fleet.state["hosts"] for a in listeners(fleet, h["ns"]) if a.endswith(":199")]
    check("no snmpd listens for SMUX", not smux, f"{smux}")

    fleet.kill(f"{killed}/exporter", signal.SIGKILL)

    def killed_up(value):
        def probe():
            return any(v == value for k in range(2) for _, v in
                       fleet.query(f"shard{k}", f'up{{job="zxmgm",host="{killed}"}}'))
        return probe

    check("a killed host is up == 0 on its shard", eventually("down", killed_up(0), 15))
    check("the global server alerts that the killed host is missing",
          eventually("missing", lambda: ("ZxmgmHostMissing", killed) in alertmanager_alerts(fleet), 30))
    fleet.restart(f"{killed}/exporter")
    check("the host recovers once its exporter is back", eventually("back", killed_up(1), 15))


def case_alerts(fleet, started):
    gone = "h2"
    fleet.up(4, fleet.build, circuits=CIRCUITS, events={gone: [("card_gone", EVENT_AT)]},
             shards=2, interval=1, alert_for="2s", notify=("1s", "2s"))
    state = json.loads((fleet.dir / "fleet.json").read_text())
    check("fleet.json names the Alertmanager and the store",
          state.get("alertmanager") and state.get("store"), f"{state.get('alertmanager')} {state.get('store')}")
    hosts = {h["name"]: h for h in fleet.state["hosts"]}

    def sent(alertname, host):
        return [(n, a) for n in notifications(fleet) for a in n["alerts"]
                if a["labels"].get("alertname") == alertname and a["labels"].get("host") == host
                and a["status"] == "firing"]

    delivered = eventually("card notification", lambda: sent("ZxmgmCardVanished", gone),
                           EVENT_AT + 40 - (time.monotonic() - started))
    check("ZxmgmCardVanished for h2 reaches the webhook", delivered)
    if delivered:
        groups = {json.dumps(n["groupLabels"], sort_keys=True) for n in notifications(fleet)}
        check("notifications are grouped by host", all(
            set(json.loads(g)) == {"host"} for g in groups), f"{groups}")

    # A circuit alert under the vanished card, as its shard would send it, and the same alert
    # of a host whose card is there: the first is held back, the second notified.
    card = delivered[0][1]["labels"] if delivered else {}
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    injected = []
    for host in (gone, "h4"):
        labels = {"alertname": "ZxmgmCircuitInactive", "severity": "warning", "job": "zxmgm",
                  "instance": f"{hosts[host]['address']}:9873", "host": host, "shard": "0",
                  "card": card.get("card", "1"), "port": "1", "dlci": "16"}
        injected.append({"labels": labels, "startsAt": now})
    fleet.http(port_of(fleet.state["alertmanager"]), "/api/v2/alerts", injected)
    control = eventually("control", lambda: sent("ZxmgmCircuitInactive", "h4"), 20)
    check("a circuit alert on another host is notified", control)
    held = alertmanager_alerts(fleet).get(("ZxmgmCircuitInactive", gone))
    check("the circuit alert under the vanished card is inhibited by it",
          held and held["status"]["state"] == "suppressed" and held["status"]["inhibitedBy"], f"{held}")
    own = [a["labels"] for n in notifications(fleet) for a in n["alerts"]
           if a["labels"].get("host") == gone and a["labels"].get("alertname", "").startswith(
               ("ZxmgmCircuit", "ZxmgmPort"))]
    check("the vanished card's circuits raised no notification of their own", not own, f"{own}")

    # Every circuit each host had, in one place: the store that every shard writes to.
    expected = {name: len(json.loads((fleet.dir / name / "host.json").read_text())["cards"]) * CIRCUITS
                for name in hosts}

    def stored():
        counts = {m.get("host"): int(v) for m, v in fleet.query(
            "store", 'count by (host) (count_over_time(zxmgm_circuit_state[1h]))')}
        return counts if counts == expected else None

    counts = eventually("store", stored, 20)
    check("the store answers for every host's circuits", counts, f"store {counts}, wanted {expected}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("source", "zxagentd", "exporter", "subagent"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("case", choices=("small", "alerts"))
    args = parser.parse_args()
    skip_unless_possible()
    sys.path.insert(0, str(pathlib.Path(args.source) / "contrib" / "fleet"))
    import fleet as fleetlib

    # A test stopped by ctest's timeout still takes its fleet down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = pathlib.Path(tempfile.mkdtemp(prefix="zxfleet-"))
    build = build_dir(args)
    fleet = fleetlib.Fleet(work)
    fleet.build = build
    started = time.monotonic()
    try:
        {"small": case_small, "alerts": case_alerts}[args.case](fleet, started)
    except RuntimeError as e:
        check("the fleet runs", False, str(e))
    finally:
        fleet.down()
        shutil.rmtree(build, ignore_errors=True)
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"logs kept in {work}")
    print(f"{'FAILED' if failures else 'passed'} in {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
