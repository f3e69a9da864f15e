#!/usr/bin/env python3
"""zxmgm doctor end to end: one table of simulated hosts, each showing one finding (or none),
checked through the doctor's JSON; its text and plugin output; and a real Nagios core that
runs it as a check and shows the states in its own status file.

usage: doctor_test.py --zxmgm ZXMGM --source DIR GROUP    (GROUP: json, text, nagios)
"""
import argparse
import json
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

OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3


# host file (under tests/health/hosts unless a path under the source), the findings
# ("rule subject"), the exit status. Every host is swept at 0 and 5 s of a simulated clock (the
# doctor's default interval), through its JSON and as a check of a Nagios core;
# the events of the hosts that change fire at 2 s.
CASES = [
    ("sim/hosts/healthy.json", [], OK),
    ("sim/hosts/default.json", ["circuit_inactive card 1 port 1 DLCI 100"], WARNING),
    ("line-down.json", ["line_down card 1 port 1", "circuit_inactive card 1 port 1 DLCI 16"],
     CRITICAL),
    ("lmi-unanswered.json", ["lmi_unanswered card 1 port 1"], CRITICAL),
    ("lmi-errors.json", ["lmi_errors card 1 port 1"], WARNING),
    ("invalid.json", ["circuit_invalid card 1 port 1 DLCI 17"], WARNING),
    ("vanished.json", ["circuit_vanished card 1 port 1 DLCI 17"], WARNING),
    ("flapping.json", ["circuit_inactive card 1 port 1 DLCI 16",
                       "circuit_flapping card 1 port 1 DLCI 16"], WARNING),
    ("congested.json", ["congestion card 1 port 1 DLCI 16"], WARNING),
    ("above-cir.json", ["above_cir card 1 port 1 DLCI 16"], WARNING),
    ("counter-jump.json", [], OK),
    ("card-gone.json", ["card_gone card 2"], CRITICAL),
    ("read-partly.json", ["read_partly host"], WARNING),
    ("unreachable.json", ["agent_unreachable host"], UNKNOWN),
]


class Doctor:
    def __init__(self, zxmgm, source):
        # Absolute: the monitoring core runs checks from a directory of its own.
        self.zxmgm = str(pathlib.Path(zxmgm).resolve())
        self.source = pathlib.Path(source).resolve()

    def host(self, name):
        if "/" in name:
            return self.source / name
        return self.source / "tests" / "health" / "hosts" / name

    def run(self, host, *args, clock="0", agent=None):
        env = {k: v for k, v in os.environ.items() if k not in ("ZXMGM_HOST", "ZXMGM_AGENT")}
        env["ZXMGM_SIM_CLOCK"] = clock
        command = [self.zxmgm] + (["--host", str(self.host(host))] if host else []) + \
            (["--agent", agent] if agent else []) + ["doctor"] + list(args)
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)


def firing_alerts(source):
    """The alerts that some case of the rules' promtool tests expects to fire."""
    import yaml
    doc = yaml.safe_load((source / "contrib" / "prometheus" / "zxmgm.rules.test.yml").read_text())
    return {t["alertname"] for case in doc["tests"] for t in case.get("alert_rule_test", [])
            if t.get("exp_alerts")}


def group_json(d):
    firing = firing_alerts(d.source)
    for host, findings, status in CASES:
        p = d.run(host, "--json")
        check(host, p.returncode == status, f"exit {p.returncode}, not {status}: {p.stderr}")
        try:
            doc = json.loads(p.stdout)
        except json.JSONDecodeError as e:
            check(host, False, f"not JSON: {e}: {p.stdout!r}")
            continue
        got = [f"{f['rule']} {f['subject']['name']}" for f in doc["findings"]]
        check(host, got == findings, f"findings {got}, not {findings}")
        check(host, doc["exit_status"] == status, f"exit_status {doc['exit_status']}")
        severities = [f["severity"] for f in doc["findings"]]
        check(host, severities == sorted(severities, key=lambda s: s != "critical"),
              f"not critical first: {severities}")
        for f in doc["findings"]:
            check(host, f["evidence"]["text"] and f["text"], f"finding without words: {f}")
            # The alert of the same rule has a promtool case in which it fires.
            if f["alert"] is not None:
                check(host, f["alert"] in firing, f"{f['alert']}: no promtool case fires it")
            # A finding from a rule with a threshold names the threshold it crossed.
            if f["rule"] in ("congestion", "circuit_flapping", "above_cir", "lmi_unanswered"):
                check(host, f["evidence"]["threshold"] is not None, f"no threshold: {f}")
        if status != UNKNOWN:
            check(host, doc["interval"] == 5, f"interval {doc['interval']}")
            check(host, doc["omitted"] == [], f"rules left out with two sweeps: {doc['omitted']}")
    # The counter jump is told as a restart, with no rate.
    doc = json.loads(d.run("counter-jump.json", "--json").stdout)
    check("counter jump", [r["reason"] for r in doc["restarts"]] ==
          ["a rate above the line's speed"], f"{doc['restarts']}")
    # The inactive circuit of the default host changed at uptime 15211 (hundredths on the wire).
    doc = json.loads(d.run(None, "--json", clock="100").stdout)
    since = doc["findings"][0]["since"]
    check("default since", since["uptime"] == 15211 and not since["observed"], f"{since}")
    check("default ago", since["ago"] == 18245 + 105 - 15211, f"{since}")


def group_text(d):
    # The default host: DLCI 100 inactive, since when and how long ago.
    p = d.run(None, clock="100")
    check("default exit", p.returncode == WARNING, f"{p.returncode}: {p.stderr}")
    lines = p.stdout.splitlines()
    check("default text", len(lines) == 1 and lines[0].startswith(
        "WARNING   DLCI 100 on card 1 port 1 is inactive: status inactive (word 3); since ")
        and lines[0].endswith("uptime 4h13m (52m19s ago)"), f"{p.stdout!r}")
    # A healthy host is one line.
    p = d.run("sim/hosts/healthy.json")
    check("healthy", p.returncode == OK and p.stdout ==
          "OK: no problems on 1 card, 1 port, 2 circuits (2 active); two sweeps 5s apart\n",
          f"{p.returncode} {p.stdout!r}")
    # One sweep: the rules that need two are left out, and said so.
    p = d.run(None, "--interval", "0")
    check("one sweep", p.returncode == WARNING and p.stdout.splitlines()[-1] ==
          "note: not checked (needs two sweeps): lmi_errors, circuit_vanished, "
          "circuit_flapping, congestion, above_cir", f"{p.stdout!r}")
    doc = json.loads(d.run(None, "--interval", "0", "--json").stdout)
    check("one sweep json", doc["interval"] is None and len(doc["omitted"]) == 5, f"{doc}")
    # Critical first.
    p = d.run("line-down.json")
    check("critical first", [l.split()[0] for l in p.stdout.splitlines()] ==
          ["CRITICAL", "WARNING"], f"{p.stdout!r}")
    # The plugin format: a status line with performance data, the findings after it.
    p = d.run(None, "--plugin")
    lines = p.stdout.splitlines()
    check("plugin status", lines[0] ==
          "ZXMGM WARNING - DLCI 100 on card 1 port 1 is inactive | circuits_active=4 "
          "circuits_inactive=1 circuits_invalid=0 circuits_other=0 findings_critical=0 "
          "findings_warning=1", f"{lines}")
    check("plugin findings", len(lines) == 2 and lines[1].startswith("WARNING   DLCI 100"),
          f"{lines}")
    p = d.run("line-down.json", "--plugin")
    check("plugin counts", p.stdout.startswith(
        "ZXMGM CRITICAL - 1 critical, 1 warning: the line of card 1 port 1 is down | "),
        f"{p.stdout!r}")
    p = d.run("unreachable.json", "--plugin")
    check("plugin unknown", p.returncode == UNKNOWN and p.stdout.startswith(
        "ZXMGM UNKNOWN - the agent cannot be read | "), f"{p.returncode} {p.stdout!r}")
    # An agent daemon that is not there: UNKNOWN, and the transport's own account of it.
    p = d.run(None, "--plugin", agent="unix:/nonexistent/agent.sock")
    check("daemon gone", p.returncode == UNKNOWN and p.stdout.splitlines()[-1] ==
          "note: the agent: unix:/nonexistent/agent.sock: connect: No such file or directory",
          f"{p.returncode} {p.stdout!r}")
    # Usage: an interval that is not a number of seconds in [0, 3600].
    for bad in ("-1", "3601", "soon"):
        p = d.run(None, "--interval", bad)
        check(f"interval {bad}", p.returncode == 2 and p.stdout == "", f"{p.returncode}")


NAGIOS = "/usr/sbin/nagios4"

NAGIOS_CFG = """\
log_file={d}/nagios.log
cfg_file={d}/objects.cfg
object_cache_file={d}/objects.cache
precached_object_file={d}/objects.precache
status_file={d}/status.dat
status_update_interval=1
lock_file={d}/nagios.lock
temp_file={d}/nagios.tmp
temp_path={d}
check_result_path={d}/checkresults
state_retention_file={d}/retention.dat
retain_state_information=0
check_external_commands=0
command_file={d}/nagios.cmd
interval_length=1
service_inter_check_delay_method=n
host_inter_check_delay_method=n
max_service_check_spread=1
max_host_check_spread=1
check_result_reaper_frequency=1
enable_notifications=0
enable_event_handlers=0
use_syslog=0
log_archive_path={d}
illegal_macro_output_chars=`~$&|'"<>
nagios_user={user}
nagios_group={group}
"""

OBJECTS = """\
define command {{
  command_name  host-up
  command_line  /bin/true
}}
define command {{
  command_name  notify-none
  command_line  /bin/true
}}
define command {{
  command_name  zxmgm-doctor
  command_line  /usr/bin/env ZXMGM_SIM_CLOCK=0 {zxmgm} --host $ARG1$ doctor --plugin
}}
define timeperiod {{
  timeperiod_name  always
  alias            always
  sunday    00:00-24:00
  monday    00:00-24:00
  tuesday   00:00-24:00
  wednesday 00:00-24:00
  thursday  00:00-24:00
  friday    00:00-24:00
  saturday  00:00-24:00
}}
define contact {{
  contact_name                  nobody
  host_notifications_enabled    0
  service_notifications_enabled 0
  host_notification_period      always
  service_notification_period   always
  host_notification_options     n
  service_notification_options  n
  host_notification_commands    notify-none
  service_notification_commands notify-none
}}
define host {{
  host_name            sim
  address              127.0.0.1
  check_command        host-up
  max_check_attempts   1
  check_period         always
  contacts             nobody
  notification_period  always
}}
"""

SERVICE = """\
define service {{
  host_name            sim
  service_description  {name}
  check_command        zxmgm-doctor!{host}
  max_check_attempts   1
  check_interval       60
  retry_interval       60
  check_period         always
  contacts             nobody
  notification_period  always
}}
"""


def status_blocks(text):
    """The servicestatus blocks of a Nagios status.dat, as dicts."""
    blocks, current = [], None
    for line in text.splitlines():
        line = line.strip()
        if line == "servicestatus {":
            current = {}
        elif line == "}" and current is not None:
            blocks.append(current)
            current = None
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current[key] = value
    return blocks


def group_nagios(d):
    if not os.access(NAGIOS, os.X_OK):
        print("no Nagios core (nagios4-core); skipped")
        sys.exit(77)
    # Every host of the table is a service of the core's, named after its file.
    services = {pathlib.Path(host).stem: (host, status) for host, _, status in CASES}
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-nagios-"))
    (tmp / "checkresults").mkdir()
    import grp
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    (tmp / "nagios.cfg").write_text(NAGIOS_CFG.format(d=tmp, user=user, group=group))
    objects = OBJECTS.format(zxmgm=d.zxmgm)
    for name, (host, _) in services.items():
        objects += SERVICE.format(name=name, host=d.host(host))
    (tmp / "objects.cfg").write_text(objects)
    verify = subprocess.run([NAGIOS, "-v", str(tmp / "nagios.cfg")], capture_output=True,
                            text=True, timeout=60)
    check("nagios -v", verify.returncode == 0, verify.stdout[-2000:])
    core = subprocess.Popen([NAGIOS, str(tmp / "nagios.cfg")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    seen = {}
    try:
        # Until every service was checked once and the core wrote its status (a limit against a
        # hang, not a measurement).
        for _ in range(240):
            time.sleep(0.25)
            status = tmp / "status.dat"
            if not status.exists():
                continue
            seen = {b["service_description"]: b for b in status_blocks(status.read_text())
                    if b.get("has_been_checked") == "1"}
            if len(seen) == len(services) or core.poll() is not None:
                break
    finally:
        try:
            os.killpg(core.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        core.wait(timeout=30)
    names = {OK: "OK", WARNING: "WARNING", CRITICAL: "CRITICAL", UNKNOWN: "UNKNOWN"}
    for name, (_, state) in services.items():
        b = seen.get(name)
        if b is None:
            check(name, False, f"never checked; log: {(tmp / 'nagios.log').read_text()[-2000:]}")
            continue
        check(name, b["current_state"] == str(state), f"state {b['current_state']}, not {state}")
        check(name, b["plugin_output"].startswith(f"ZXMGM {names[state]} - "),
              f"{b['plugin_output']!r}")
        if state != UNKNOWN:
            check(name, "circuits_active=" in b["performance_data"], f"{b['performance_data']!r}")
    check("long output", "DLCI 100" in seen.get("default", {}).get("long_plugin_output", ""),
          f"{seen.get('default')}")
    if not failures:
        shutil.rmtree(tmp)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zxmgm", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("group", choices=["json", "text", "nagios"])
    args = parser.parse_args()
    d = Doctor(args.zxmgm, args.source)
    {"json": group_json, "text": group_text, "nagios": group_nagios}[args.group](d)
    print(f"{args.group}: {'failed' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
