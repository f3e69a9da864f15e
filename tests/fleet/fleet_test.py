#!/usr/bin/env python3
"""A fleet of eight simulated hosts, each in a network namespace of its own: every host's
aggregates reach the global Prometheus through the shards, a card vanishing on one host and a
circuit going inactive on another raise their alerts for those hosts and no other, the SNMP
exporter polls every subagent, and a host whose exporter is killed is `up == 0` on its shard
until it is back.

usage: fleet_test.py --source DIR --zxagentd PATH --exporter PATH --subagent PATH
Exits 77 (skipped) where namespaces cannot be made or an engine is missing, 1 on a failure.
"""
import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures  # noqa: E402

SKIP = 77
HOSTS = 8
GONE, INACTIVE, KILLED = "h3", "h5", "h6"
EVENT_AT = 12  # seconds after the hosts start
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
    for tool in ("ip", "snmpd", "prometheus", "prometheus-snmp-exporter"):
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


def main():
    parser = argparse.ArgumentParser()
    for name in ("source", "zxagentd", "exporter", "subagent"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    skip_unless_possible()
    sys.path.insert(0, str(pathlib.Path(args.source) / "contrib" / "fleet"))
    import fleet as fleetlib

    # A test stopped by ctest's timeout still takes its fleet down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = pathlib.Path(tempfile.mkdtemp(prefix="zxfleet-"))
    build = build_dir(args)
    fleet = fleetlib.Fleet(work)
    started = time.monotonic()
    try:
        fleet.up(HOSTS, build, circuits=4,
                 events={GONE: [("card_gone", EVENT_AT)], INACTIVE: [("circuit_inactive", EVENT_AT)]},
                 shards=2, interval=1, alert_for="2s")
        hosts = {h["name"] for h in fleet.state["hosts"]}

        def every_host(server, expr):
            seen = {m.get("host") for m, _ in fleet.query(server, expr)}
            return seen if seen >= hosts else None

        seen = eventually("aggregates", lambda: every_host("global", "instance:zxmgm_circuits:count"), 30)
        check("every host's aggregates reach the global server", seen, f"global has {seen}")
        shards = [{m.get("host") for m, _ in fleet.query(f"shard{k}", 'up{job="zxmgm"}')}
                  for k in range(2)]
        check("the shards split the hosts between them", shards[0] | shards[1] == hosts
              and not shards[0] & shards[1] and shards[0] and shards[1], f"{shards}")
        seen = eventually("snmp", lambda: every_host("global", 'up{job="zxmgm_snmp"} == 1'), 30)
        check("the SNMP exporter polls every host's subagent", seen, f"{seen}")
        polled = eventually("snmp rows", lambda: {m.get("host") for k in range(2) for m, _ in
                                                  fleet.query(f"shard{k}", "frCircuitState")} >= hosts, 30)
        check("every host's circuit table reaches Prometheus through SNMP", polled)

        def firing():
            alerts = {(m.get("alertname"), m.get("host"))
                      for m, _ in fleet.query("global", 'ALERTS{alertstate="firing"}')}
            wanted = {("ZxmgmCardVanished", GONE), ("ZxmgmCircuitInactive", INACTIVE)}
            return alerts if alerts >= wanted else None

        alerts = eventually("alerts", firing, EVENT_AT + 40 - (time.monotonic() - started))
        check("the card and circuit alerts fire for their hosts", alerts, f"{alerts}")
        if alerts:
            others = {a for a in alerts if a[1] not in (GONE, INACTIVE)}
            check("no other host alerts", not others, f"{others}")
            wrong = {a for a in alerts if a[0] == "ZxmgmCardVanished" and a[1] != GONE}
            check("the card alert names only the host whose card went", not wrong, f"{wrong}")

        fleet.kill(f"{KILLED}/exporter", signal.SIGKILL)

        def killed_up(value):
            def probe():
                for k in range(2):
                    for m, v in fleet.query(f"shard{k}", f'up{{job="zxmgm",host="{KILLED}"}}'):
                        if v == value:
                            return True
                return None
            return probe

        check("a killed host is up == 0 on its shard", eventually("down", killed_up(0), 15))
        fleet.restart(f"{KILLED}/exporter")
        check("the host recovers once its exporter is back", eventually("back", killed_up(1), 15))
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
