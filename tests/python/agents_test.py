"""The module on the agents elsewhere: a daemon on a socket in a temporary directory, and a
recording made through the module and replayed."""
import zxmgm
from conftest import one_port_host


def circuits(records):
    return {(r.card, r.port, r.dlci): r.state for r in records if r.kind == "circuit"}


def test_daemon_serves_sweep_doctor_and_tree(daemon, tmp_path):
    host = one_port_host(tmp_path / "host.json", [(30, "active"), (31, "inactive")])
    d = daemon("--host", str(host))
    assert circuits(zxmgm.sweep(agent=d.agent)) == {(1, 1, 30): "active", (1, 1, 31): "inactive"}
    report = zxmgm.doctor(interval=0, agent=d.agent)
    assert [(f.dlci, f.kind) for f in report] == [(31, "circuit_inactive")]
    # The daemon tells its uptime, so the change has a time.
    assert report.findings[0].since.uptime is not None
    with zxmgm.Server(agent=d.agent) as server:
        assert [c.dlci for c in server.card(1).port(1).frame_relay().circuits()] == [30, 31]


def test_daemon_gone_raises_and_comes_back(daemon):
    d = daemon()
    assert len(circuits(zxmgm.sweep(agent=d.agent))) == 5
    d.stop()
    try:
        zxmgm.sweep(agent=d.agent)
    except zxmgm.Error as e:
        assert e.code in (1, 11)
    else:
        raise AssertionError("a sweep of a stopped daemon did not raise")


def test_recording_replayed(tmp_path):
    recording = tmp_path / "host.rec"
    live = list(zxmgm.sweep(agent=f"record:{recording},embedded"))
    assert zxmgm.release()  # the recorder is destroyed: the recording is whole
    replayed = list(zxmgm.sweep(agent=f"replay:{recording}"))
    assert [r.kind for r in replayed] == [r.kind for r in live]
    assert circuits(replayed) == circuits(live)
    assert [r.stats for r in replayed if r.kind == "circuit"] == [
        r.stats for r in live if r.kind == "circuit"]
    # One circuit of the recording: the replay answers by command and request bytes.
    narrow = list(zxmgm.sweep(agent=f"replay:{recording}", card=1, port=1, dlci=100))
    assert [r.kind for r in narrow] == ["card", "port", "frame_relay", "circuit"]
    assert narrow[-1] == next(r for r in live if r.kind == "circuit" and r.dlci == 100)
