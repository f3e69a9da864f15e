#!/usr/bin/env python3
"""The fleet's configuration, checked by the engines' own tools without starting a fleet: the
shipped Alertmanager configuration, the global server's rules and their cases, the server
configurations fleet.py writes, the SNMP module, and the shard assignment's balance and what
adding a shard moves.

usage: config_test.py [--source DIR]
A check whose tool (promtool, amtool, prometheus-snmp-exporter) is missing is skipped; exits 77
when every check was, 1 on a failure.
"""
import argparse
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import traceback

import yaml

SKIP = 77


class Skipped(Exception):
    pass

parser = argparse.ArgumentParser()
parser.add_argument("--source", default=str(pathlib.Path(__file__).resolve().parents[2]))
SOURCE = pathlib.Path(parser.parse_args().source).resolve()
FLEET = SOURCE / "contrib" / "fleet"
sys.dont_write_bytecode = True  # the modules beside it leave no cache in the source tree
sys.path.insert(0, str(FLEET))
import fleet  # noqa: E402
import shards  # noqa: E402


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise Skipped(f"{name} is not installed (tools/deps.sh installs it)")
    return path


def accepted(*command, cwd=None):
    r = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0, f"{' '.join(map(str, command))}:\n{r.stdout}{r.stderr}"
    return r.stdout


def test_alertmanager_configuration_is_valid_and_inhibits_under_a_vanished_card():
    shipped = SOURCE / "contrib" / "alertmanager" / "alertmanager.yml"
    accepted(tool("amtool"), "check-config", shipped)
    config = yaml.safe_load(shipped.read_text())
    assert config["route"]["group_by"] == ["host"]
    sources = [r["source_matchers"] for r in config["inhibit_rules"]]
    assert ["alertname = ZxmgmCardVanished"] in sources and ["alertname = ZxmgmPortDown"] in sources
    # The fleet's copy (webhook and waits replaced) is still one Alertmanager accepts.
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "alertmanager.yml"
        path.write_text(json.dumps(fleet.alertmanager_config("http://198.18.0.2:5001/x", ("1s", "2s"))))
        accepted(tool("amtool"), "check-config", path)


def test_global_rules():
    promtool = tool("promtool")
    accepted(promtool, "check", "rules", "global.rules.yml", cwd=FLEET)
    accepted(promtool, "test", "rules", "global.rules.test.yml", cwd=FLEET)


def test_snmp_module():
    accepted(tool("prometheus-snmp-exporter"), f"--config.file={FLEET / 'snmp.yml'}", "--dry-run")


def written(tmp_path):
    """The files fleet.py writes for the monitoring namespace, for 8 hosts on 3 shards."""
    hosts = [{"name": f"h{i}", "address": fleet.host_address(i),
              "series": fleet.host_series(fleet.host_description(i, 8, []))} for i in range(1, 9)]
    fleet.write_monitoring_files(tmp_path, hosts, 3, 1, "2s")
    return tmp_path, hosts


def test_server_configurations_are_valid(tmp_path):
    m, hosts = written(tmp_path)
    promtool = tool("promtool")
    configs = [fleet.shard_config(m, k, 1, "198.18.0.2:9193", "http://198.18.0.2:8428", hosts)
               for k in range(3)] + [fleet.global_config(m, 3, 1, "198.18.0.2:9193")]
    for n, config in enumerate(configs):
        (m / f"server{n}.yml").write_text(json.dumps(config))
        accepted(promtool, "check", "config", m / f"server{n}.yml")


def test_every_host_on_one_shard_with_its_exporter_and_its_poll(tmp_path):
    m, hosts = written(tmp_path)

    def hosts_in(k, job):
        return [t["labels"]["host"] for t in json.loads((m / "targets" / f"shard{k}-{job}.json").read_text())]
    exporters = [hosts_in(k, "zxmgm") for k in range(3)]
    assert exporters == [hosts_in(k, "zxmgm_snmp") for k in range(3)]
    assert sorted(h for shard in exporters for h in shard) == sorted(h["name"] for h in hosts)


def test_assignment_balances_series_and_moves_few_hosts_when_a_shard_is_added():
    sizes = shards.random_fleet(2000, seed=7)
    names = [f"s{k}" for k in range(70)]
    before = shards.assign(sizes, names)
    assert shards.balance(sizes, before, names) <= 1.1 + 1e-9
    assert shards.assign(sizes, names) == before  # the same on every run
    after = shards.assign(sizes, names + ["s70"])
    share = shards.moved(before, after)
    # At least the hosts the new shard takes, and a small multiple of 1/N, not most of them.
    assert 0.5 / 71 < share < 3 / 71
    assert list(after.values()).count("s70") > 0


def test_a_host_larger_than_the_mean_keeps_a_shard_of_its_own():
    sizes = {"big": 1000, **{f"small{i}": 10 for i in range(10)}}
    placed = shards.assign(sizes, ["a", "b"])
    assert sum(1 for h, s in placed.items() if s == placed["big"]) == 1


def main():
    tests = [(name, f) for name, f in globals().items() if name.startswith("test_")]
    failed, skipped = [], 0
    for name, test in tests:
        try:
            if "tmp_path" in test.__code__.co_varnames[:test.__code__.co_argcount]:
                with tempfile.TemporaryDirectory(prefix="zxfleet-config-") as d:
                    test(pathlib.Path(d))
            else:
                test()
            print(f"ok   {name}")
        except Skipped as e:
            skipped += 1
            print(f"skip {name}: {e}")
        except Exception:
            failed.append(name)
            print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)
    if failed:
        return 1
    return SKIP if skipped == len(tests) else 0


if __name__ == "__main__":
    sys.exit(main())
