"""zxmgm.Server: the library's own node tree, every call's failure raised as zxmgm.Error."""
import pytest

import zxmgm
from conftest import one_port_host


def test_tree_of_the_default_host():
    server = zxmgm.Server()
    assert [c.card for c in server.cards()] == [1, 2]
    card = server.card(1)
    assert card.info()["ports"] == 3 and card.info()["firmware"] == "3.2.2"
    port = card.port(1)
    assert port.info()["protocol"] == 1
    assert port.stat().sent_frames > 0
    service = port.frame_relay()
    assert service.info()["lmi"] == "ansi"
    assert [c.dlci for c in service.circuits()] == [16, 17, 100]
    assert [b["state"] for b in service.status_list()] == ["active", "active", "inactive"]
    circuit = service.circuit(100)
    assert circuit.info()["state"] == "inactive"
    assert circuit.stat().dlci == 100
    assert card.port(3).frame_relay() is None  # another protocol
    assert server.trace_count() >= 0
    del server, card, port, service, circuit


@pytest.mark.parametrize("call, code, meaning", [
    (lambda s: s.card(99), 12, "no such card"),
    (lambda s: s.card(1).port(9), 13, "no such port"),
    (lambda s: s.card(1).port(1).frame_relay().circuit(999), 14, "no such circuit"),
    (lambda s: s.card(2).port(2).frame_relay(), 19, "port not initialised"),
])
def test_failures_raise_error_with_code_and_meaning(call, code, meaning):
    with zxmgm.Server() as server:
        with pytest.raises(zxmgm.Error) as raised:
            call(server)
    assert raised.value.code == code
    assert str(raised.value) == meaning
    assert raised.value.result == (0xA05A0000 | code) - 2**32


def test_closed_server_nodes_raise():
    with zxmgm.Server() as server:
        circuit = server.card(1).port(1).frame_relay().circuit(100)
    with pytest.raises(zxmgm.Error) as raised:
        circuit.stat()
    assert raised.value.code == 17
    server.close()  # again: nothing left to do


def test_discovery_failure_raises():
    with pytest.raises(zxmgm.Error) as raised:
        zxmgm.Server(agent="unix:/nonexistent/zx/agent.sock")
    assert raised.value.code in (1, 11)


def test_nodes_outlive_the_server_object():
    port = zxmgm.Server().card(1).port(1)
    assert port.frame_relay().circuit(16).info()["state"] == "active"
    del port


def test_a_live_server_pins_its_agent(tmp_path):
    other = one_port_host(tmp_path / "host.json", [(42, "active")])
    with zxmgm.Server():
        with pytest.raises(RuntimeError, match="Server"):
            zxmgm.sweep(host=other)
        # The same choice is served meanwhile.
        assert any(r.kind == "circuit" for r in zxmgm.sweep())
        assert not zxmgm.release()
    assert [r.dlci for r in zxmgm.sweep(host=other) if r.kind == "circuit"] == [42]


def test_trace_control_on_ports_and_services():
    with zxmgm.Server() as server:
        before = server.traces()
        port = server.card(1).port(1)
        port.add_trace("port watch", [1, 2])
        port.frame_relay().add_trace("lmi watch \u00e9", (3,))
        added = [t for t in server.traces() if t not in before]
        assert added == [zxmgm.Trace(1, 1, "port watch", (1, 2, 0, 0, 0, 0, 0)),
                         zxmgm.Trace(1, 1, "lmi watch \u00e9", (3, 0, 0, 0, 0, 0, 0))]
        assert server.trace_count() == len(before) + 2
        port.remove_trace("port watch", [1, 2])
        with pytest.raises(zxmgm.Error) as raised:
            port.remove_trace("port watch", [1, 2])
        assert (raised.value.code, str(raised.value)) == (9, "no such trace")
        assert [t.name for t in server.traces() if t not in before] == ["lmi watch \u00e9"]


@pytest.mark.parametrize("name, params", [("a\0b", []), ("x", [1] * 8), ("x", [-1]),
                                          ("x", [2**32])])
def test_trace_specs_refused_before_the_agent(name, params):
    with zxmgm.Server() as server:
        count = server.trace_count()
        with pytest.raises(ValueError):
            server.card(1).port(1).add_trace(name, params)
        assert server.trace_count() == count
