"""zxmgm.doctor: the health model's findings as objects, from one sweep or two."""
import os

import pytest

import zxmgm
from conftest import one_port_host


def test_one_sweep_names_dlci_100_with_since_when():
    report = zxmgm.doctor(interval=0)
    assert (report.status, report.exit_status) == ("WARNING", 1)
    assert [(f.subject, f.kind, f.severity) for f in report] == [
        ("card 1 port 1 DLCI 100", "circuit_inactive", "warning")]
    f = report.findings[0]
    assert (f.level, f.card, f.port, f.dlci, f.rule, f.alert) == (
        "circuit", 1, 1, 100, "circuit_inactive", "ZxmgmCircuitInactive")
    # The agent keeps the time of the change: the circuit's own, not the time it was seen.
    assert f.since.observed is False and f.since.uptime is not None
    assert f.since.ago == pytest.approx(report.uptime - f.since.uptime)
    assert f.evidence.threshold is None and "inactive" in f.text
    assert (report.cards, report.active, report.inactive) == (2, 4, 1)
    # Rules that need two sweeps are left out, and the report says so.
    assert "congestion" in [rule for rule, _ in report.omitted]
    assert len(report) == 1


def test_two_sweeps_on_a_fixed_clock_apply_every_rule(monkeypatch):
    # A fixed simulated clock is advanced by the interval: nothing waits.
    monkeypatch.setenv("ZXMGM_SIM_CLOCK", "100")
    report = zxmgm.doctor(interval=60)
    assert report.interval == pytest.approx(60)
    assert report.omitted == ()
    assert "card 1 port 1 DLCI 100" in [f.subject for f in report]


def test_host_findings_for_an_invalid_circuit(tmp_path):
    host = one_port_host(tmp_path / "host.json", [(16, "active"), (17, "invalid")])
    report = zxmgm.doctor(interval=0, host=host)
    assert [(f.dlci, f.kind) for f in report] == [(17, "circuit_invalid")]


def test_unreachable_agent_is_a_critical_finding():
    report = zxmgm.doctor(interval=5, agent="unix:/nonexistent/zx/agent.sock")
    assert report.status == "UNKNOWN"
    assert [(f.level, f.kind, f.severity) for f in report] == [
        ("host", "agent_unreachable", "critical")]
    assert report.findings[0].card is None
    assert report.interval is None  # no second sweep after a failed first


@pytest.mark.parametrize("interval", [-1, 3601, float("nan")])
def test_interval_refused(interval):
    with pytest.raises(ValueError):
        zxmgm.doctor(interval=interval)
