"""Several Python threads calling the module at once: sweeps, the doctor and Servers on one
agent, and threads asking for different agents in turn."""
import threading

import zxmgm
from conftest import one_port_host

ROUNDS = 40


def run_threads(work, count):
    errors = []

    def body(i):
        try:
            work(i)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_sweeps_doctor_and_servers_at_once():
    def work(i):
        for _ in range(ROUNDS):
            if i % 3 == 0:
                states = {r.dlci: r.state for r in zxmgm.sweep() if r.kind == "circuit"}
                assert len(states) == 5 and states[100] == "inactive"
            elif i % 3 == 1:
                assert [f.dlci for f in zxmgm.doctor(interval=0)] == [100]
            else:
                with zxmgm.Server() as server:
                    service = server.card(1).port(1).frame_relay()
                    assert service.circuit(100).info()["state"] == "inactive"
    run_threads(work, 9)


def test_one_server_shared_by_threads():
    with zxmgm.Server() as server:
        service = server.card(1).port(1).frame_relay()

        def work(i):
            for _ in range(ROUNDS):
                assert [b["dlci"] for b in service.status_list()] == [16, 17, 100]
                assert service.circuit(16).stat().dlci == 16
        run_threads(work, 6)


def test_threads_asking_for_different_hosts(tmp_path):
    hosts = [one_port_host(tmp_path / f"h{i}.json", [(60 + i, "active")]) for i in range(3)]

    def work(i):
        for _ in range(ROUNDS // 4):
            # Each sweep sees its own host whole: the agent is not replaced under a call.
            assert [r.dlci for r in zxmgm.sweep(host=hosts[i % 3]) if r.kind == "circuit"] == [
                60 + i % 3]
    run_threads(work, 6)


def test_half_read_iterator_does_not_hold_up_other_threads():
    # Sweeps of the same choice run beside an iterator left half-read; closing it lets the
    # agent go.
    it = zxmgm.sweep()
    next(it)
    run_threads(lambda i: list(zxmgm.sweep()), 4)
    it.close()


def test_doctor_on_a_fixed_clock_beside_sweeps(monkeypatch):
    # The clock the module and the embedded agent share moves on at every read and is advanced
    # by the doctor while other threads sweep.
    monkeypatch.setenv("ZXMGM_SIM_CLOCK", "100+0.5")

    def work(i):
        for _ in range(ROUNDS // 4):
            if i % 2:
                assert zxmgm.doctor(interval=30).interval >= 30
            else:
                assert sum(1 for r in zxmgm.sweep() if r.kind == "circuit") == 5
    run_threads(work, 6)
