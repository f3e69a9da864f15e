"""zxmgm.sweep on the simulated agent: the records of the built-in host, the options, the
failure records, and the whole sweep's failures raised."""
import pytest

import zxmgm
from conftest import one_port_host

DEFAULT_CIRCUITS = {(1, 1, 16): "active", (1, 1, 17): "active", (1, 1, 100): "inactive",
                    (2, 3, 500): "active", (2, 3, 501): "active"}


def kinds(records):
    return [r.kind for r in records]


def test_default_host_records_in_the_agents_order():
    records = list(zxmgm.sweep())
    assert kinds(records) == [
        "card", "port", "frame_relay", "circuit", "circuit", "circuit", "port", "frame_relay",
        "port", "card", "port", "port", "failure", "port", "frame_relay", "circuit", "circuit"]
    circuits = {(r.card, r.port, r.dlci): r.state for r in records if r.kind == "circuit"}
    assert circuits == DEFAULT_CIRCUITS
    c100 = next(r for r in records if r.kind == "circuit" and r.dlci == 100)
    assert (c100.result, c100.stat_result, c100.status) == (0, 0, 3)
    assert c100.stats.dlci == 100 and c100.stats.port_ref == c100.port_ref
    port = records[1]
    assert (port.card, port.port, port.result, port.protocol) == (1, 1, 0, 1)
    assert port.stats.sent_frames > 0 and port.dialer is None
    service = records[2]
    assert (service.lmi, service.role, service.circuits) == ("ansi", "DTE", 3)
    assert (service.active, service.inactive) == (2, 1)
    assert records[0].firmware == "3.2.2"


def test_failure_record_follows_the_record_that_carries_its_code():
    records = list(zxmgm.sweep())
    i = kinds(records).index("failure")
    failure, port = records[i], records[i - 1]
    assert (failure.step, failure.card, failure.port, failure.result) == ("port_service", 2, 2, 32)
    assert failure.meaning == zxmgm.code_meaning(32) == "unsupported protocol type"
    assert (port.card, port.port, port.service_result) == (2, 2, 32)


@pytest.mark.parametrize("options, expected", [
    (dict(card=1, port=1, dlci=100), ["card", "port", "frame_relay", "circuit"]),
    (dict(card=2), ["card", "port", "port", "failure", "port", "frame_relay", "circuit",
                    "circuit"]),
    (dict(card=1, port=1, dlci=100, card_records=False, port_summaries=False),
     ["frame_relay", "circuit"]),
])
def test_options_narrow_the_walk(options, expected):
    records = list(zxmgm.sweep(**options))
    assert kinds(records) == expected
    if "dlci" in options:
        assert records[-1].dlci == 100 and records[-1].state == "inactive"


def test_reads_left_out_give_no_stats():
    records = list(zxmgm.sweep(port_stats=False, circuit_stats=False, dialers=True))
    assert all(r.stats is None for r in records if r.kind in ("port", "circuit"))
    ports = [r for r in records if r.kind == "port"]
    assert all(r.dialer is not None and r.dialer_result == 0 for r in ports if r.result == 0)


def test_circuit_asked_for_and_not_listed():
    records = list(zxmgm.sweep(card=1, port=1, dlci=999))
    assert kinds(records) == ["card", "port", "frame_relay", "circuit", "failure"]
    assert (records[3].dlci, records[3].result, records[3].state) == (999, 7, "other")
    assert (records[4].step, records[4].dlci, records[4].result) == ("circuit", 999, 7)


@pytest.mark.parametrize("options, error", [
    (dict(port=1), ValueError), (dict(card=1, dlci=5), ValueError),
    (dict(card=-1), ValueError), (dict(card=1, port=1, dlci=70000), ValueError),
    (dict(card="1"), TypeError), (dict(port_stats=1), TypeError),
    (dict(card_records=False), ValueError),
])
def test_options_refused(options, error):
    with pytest.raises(error):
        zxmgm.sweep(**options)


def test_unknown_option_refused():
    with pytest.raises(TypeError):
        zxmgm.sweep(colour=True)  # type: ignore[call-arg]


@pytest.mark.parametrize("agent", ["unix:/nonexistent/zx/agent.sock"])
def test_unreachable_agent_raises_at_the_call(agent):
    with pytest.raises(zxmgm.Error) as raised:
        zxmgm.sweep(agent=agent)
    assert raised.value.code in (1, 11)
    assert raised.value.result == (0xA05A0000 | raised.value.code) - 2**32
    assert str(raised.value) == zxmgm.code_meaning(raised.value.code)


@pytest.mark.parametrize("agent", ["nonsense", "record:", "replay:/nonexistent/x.rec"])
def test_refused_agent_text(agent):
    with pytest.raises(ValueError, match="--agent"):
        zxmgm.sweep(agent=agent)


def test_refused_host_description(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(ValueError, match="host description refused"):
        zxmgm.sweep(host=bad)


def test_host_description_for_the_embedded_agent(tmp_path):
    host = one_port_host(tmp_path / "host.json", [(40, "invalid"), (41, "active")])
    states = {r.dlci: r.state for r in zxmgm.sweep(host=host) if r.kind == "circuit"}
    assert states == {40: "invalid", 41: "active"}
    # Another host is another choice: the agent is replaced, and asked again by path.
    zxmgm.release()
    states = {r.dlci: r.state for r in zxmgm.sweep(host=str(host), agent="embedded")
              if r.kind == "circuit"}
    assert states == {40: "invalid", 41: "active"}


def test_iterator_closed_early_frees_the_agent(tmp_path):
    with zxmgm.sweep() as it:
        assert next(it).kind == "card"
    assert list(it) == []
    # The early end let the agent go: another choice is installed at once.
    host = one_port_host(tmp_path / "host.json", [(42, "active")])
    assert [r.dlci for r in zxmgm.sweep(host=host) if r.kind == "circuit"] == [42]
    abandoned = zxmgm.sweep()
    next(abandoned)
    del abandoned


def test_records_are_frozen():
    record = next(iter(zxmgm.sweep()))
    with pytest.raises(AttributeError):
        record.card = 5


def test_half_read_iterator_blocks_another_choice_in_its_own_thread(tmp_path):
    # Waiting for it would wait for ever: the call is refused instead.
    other = one_port_host(tmp_path / "host.json", [(43, "active")])
    it = zxmgm.sweep()
    next(it)
    with pytest.raises(RuntimeError, match="close it"):
        zxmgm.sweep(host=other)
    it.close()
    assert [r.dlci for r in zxmgm.sweep(host=other) if r.kind == "circuit"] == [43]
