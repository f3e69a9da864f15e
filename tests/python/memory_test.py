"""Memory stays flat over 10,000 sweeps of the built-in host (records made and dropped, a
thread and a hand-over per sweep)."""
import resource

import zxmgm

SWEEPS = 10_000


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def test_memory_flat_over_ten_thousand_sweeps():
    for _ in range(500):  # warm-up: allocator pools, the agent's first state
        list(zxmgm.sweep())
    before = rss_kib()
    for _ in range(SWEEPS):
        assert sum(1 for r in zxmgm.sweep() if r.kind == "circuit") == 5
    grown = rss_kib() - before
    # A leak of one record per sweep would pass 1 MiB; a thread's stack kept, 80 MiB.
    assert grown < 1024, f"resident memory grew by {grown} KiB over {SWEEPS} sweeps"


def test_memory_flat_over_abandoned_sweeps_and_errors():
    def round_():
        it = zxmgm.sweep()
        next(it)
        del it
        try:
            zxmgm.sweep(agent="unix:/nonexistent/zx/agent.sock")
        except zxmgm.Error:
            pass
    for _ in range(200):
        round_()
    before = rss_kib()
    for _ in range(2000):
        round_()
    grown = rss_kib() - before
    assert grown < 1024, f"resident memory grew by {grown} KiB"
