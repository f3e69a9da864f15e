"""What the Python module's tests share: the module from the build tree (PYTHONPATH, set by
ctest), an environment without the caller's agent settings, and the agent let go after each
test so that the next one chooses its own."""
import gc
import json
import os
import pathlib
import subprocess
import time

import pytest

for name in [k for k in os.environ if k.startswith("ZXMGM_") and k != "ZXMGM_TEST_AGENTD"]:
    del os.environ[name]

import zxmgm  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(autouse=True)
def fresh_agent():
    yield
    gc.collect()  # a Server kept alive by a traceback's frames only
    assert zxmgm.release(), "a test left a call or a Server holding the agent"


def one_port_host(path, dlcis, uptime=86400):
    """A host description of one card, one frame relay port and the circuits given as
    (dlci, status) pairs."""
    host = {
        "description": "one frame relay port", "uptime": uptime,
        "cards": [{"card": 1, "info1": 4, "info3": 197122, "ports": [{
            "port": 1, "protocol": 1, "info1": 1, "info3": 2048000, "info4": 10, "info5": 1600,
            "frame_relay": {"lmi": "ansi", "role": "dte", "poll_seconds": 1},
            "dlcis": [{"dlci": d, "status": s, "cir": 512, "bc": 512, "be": 256,
                       "created": 120, "changed": 4000} for d, s in dlcis]}]}]}
    path.write_text(json.dumps(host))
    return path


class Daemon:
    """zxagentd in the foreground on a socket in a temporary directory."""

    def __init__(self, directory, args=()):
        self.socket = directory / "agent.sock"
        self.proc = subprocess.Popen(
            [os.environ["ZXMGM_TEST_AGENTD"], "--foreground", "--socket", str(self.socket),
             "--log-level", "warning", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Patience, not a bound: the daemon listens once the socket is there.
        for _ in range(6000):
            if self.socket.exists() or self.proc.poll() is not None:
                break
            time.sleep(0.01)
        if not self.socket.exists():
            self.stop()
            raise RuntimeError(f"zxagentd did not start: {self.proc.stderr.read()}")
        self.agent = f"unix:{self.socket}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=60)
        return self.proc.returncode


@pytest.fixture
def daemon(tmp_path):
    started = []

    def start(*args):
        d = Daemon(tmp_path, args)
        started.append(d)
        return d

    yield start
    zxmgm.release()
    for d in started:
        assert d.stop() == 0
