"""What the end-to-end tests share: failures noted by name, programs started and stopped, waits
that end with the event they wait for, and ports learnt from the program that bound them.

A test script puts this folder on its path and imports what it uses:

    sys.dont_write_bytecode = True  # no cache of this module in the source tree
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
    from e2e import check, failures, Program

Servers are started on port 0 and the port is read back (from the line the program prints, or
from the kernel's table of the program's own sockets): a port picked by binding and releasing
it could be taken by anyone before the server binds it.
"""
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

failures = []

# How long a wait goes on before it counts as a failure. Never a figure a test asserts: only
# the point past which the event is taken as lost, far above what a loaded machine needs.
PATIENCE = 60


def check(name, condition, detail=""):
    """Notes a failure (printed at once) unless condition holds; returns condition."""
    if not condition:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}", flush=True)
    return condition


def finish(passed="ok"):
    """The exit code of a test script: 1 after any failure, else 0 (saying passed)."""
    if failures:
        print(f"{len(failures)} failure(s)", flush=True)
        return 1
    print(passed, flush=True)
    return 0


SETTINGS = ("ZXMGM_HOST", "ZXMGM_AGENT", "ZXMGM_SIM_CLOCK")


def clean_env(extra=None, drop=()):
    """The environment without the caller's host and agent settings, with extra added."""
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS and k not in drop}
    env.update(extra or {})
    return env


def wait_for(what, probe, timeout=PATIENCE, every=0.02):
    """probe()'s first true value, asked again as soon as it may have changed; None (and a
    failure named what) once timeout has passed without one."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            check(what, False, f"not within {timeout} s")
            return None
        time.sleep(every)


def wait_file(path, timeout=PATIENCE, process=None):
    """Whether path exists, once it does; False when process ended before it appeared."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if (process is not None and process.poll() is not None) or time.monotonic() > deadline:
            return os.path.exists(path)
        time.sleep(0.01)
    return True


# --- ports -----------------------------------------------------------------------------------

def _hex_ipv4(host):
    """host as /proc/net's tables write it: the four bytes in the machine's order, in hex."""
    return socket.inet_aton(host)[::-1].hex().upper() if sys.byteorder == "little" \
        else socket.inet_aton(host).hex().upper()


_TABLES = {"tcp": ("tcp", "tcp6"), "udp": ("udp", "udp6")}
_LISTEN, _UNCONNECTED = "0A", "07"


def bound_ports(pid, kind="tcp", host="127.0.0.1"):
    """The local ports on host (an IPv4 address; None for any) of the sockets process pid
    holds: listening TCP sockets, or UDP sockets that are bound and not connected. Read from
    /proc, so that what the program bound is known whatever it prints."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m:
                inodes.add(m.group(1))
    except OSError:
        return []
    state = _LISTEN if kind == "tcp" else _UNCONNECTED
    ports = []
    for table in _TABLES[kind]:
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == state and fields[9] in inodes:
                address, port = fields[1].rsplit(":", 1)
                if host is not None and address != _hex_ipv4(host):
                    continue
                port = int(port, 16)
                if port not in ports:
                    ports.append(port)
    return sorted(ports)


def wait_port(process, kind="tcp", count=1, host="127.0.0.1", timeout=PATIENCE):
    """The port process has bound on host (a list when count > 1), once it holds count of them;
    None if it ended first."""
    deadline = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < deadline:
        ports = bound_ports(process.pid, kind, host)
        if len(ports) >= count:
            return ports if count > 1 else ports[0]
        time.sleep(0.02)
    return None


def listening_socket(host="127.0.0.1"):
    """A TCP socket listening on a port of host that the kernel chose, to be handed to a
    program (Program's handed): its port is known, and held, before the program starts."""
    s = socket.socket()
    s.bind((host, 0))
    s.listen(128)
    return s


# The handed socket goes to descriptor 3 with $LISTEN_FDS and $LISTEN_PID, as a service
# manager hands it over; LISTEN_PID is the pid the program runs as, so it is set just before
# the program replaces this small Python.
_HAND_OVER = ("import os, sys; os.dup2(int(sys.argv[1]), 3); "
              "os.environ['LISTEN_FDS'] = '1'; os.environ['LISTEN_PID'] = str(os.getpid()); "
              "os.execv(sys.argv[2], sys.argv[2:])")


def hand_over(sock, command):
    """(command, Popen's keywords) that start command with sock handed over to it."""
    return ([sys.executable, "-c", _HAND_OVER, str(sock.fileno()), *command],
            {"pass_fds": (sock.fileno(),)})


# --- programs ---------------------------------------------------------------------------------

class Program:
    """A program started by a test: its standard error (or standard output with
    read="stdout") is read line by line as it comes, so that a test waits for the line that
    tells of an event instead of for a while. stop() ends it (SIGTERM, then SIGKILL)."""

    def __init__(self, command, env=None, read="stderr", fds=None, log=None, handed=None,
                 **popen):
        def limit():
            if fds:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                   "stderr": subprocess.DEVNULL}
        streams[read] = subprocess.PIPE
        streams.update({k: popen.pop(k) for k in list(popen) if k in streams})
        if handed is not None:
            command, extra = hand_over(handed, command)
            popen.update(extra)
        self.proc = subprocess.Popen(command, text=True, env=clean_env() if env is None else env,
                                     preexec_fn=limit if fds else None, **streams, **popen)
        self.pid = self.proc.pid
        self.log = []
        self._log_file = open(log, "w") if log else None
        self._changed = threading.Condition()
        self._ended = False
        self._stream = getattr(self.proc, read)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self._stream:
            line = line.rstrip("\n")
            if self._log_file:
                self._log_file.write(line + "\n")
                self._log_file.flush()
            with self._changed:
                self.log.append(line)
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def text(self):
        with self._changed:
            return "\n".join(self.log)

    def wait_line(self, pattern, timeout=PATIENCE, start=0):
        """The match of the first line from start on that matches pattern (a regex), once there
        is one; None when the program's output ended without one or timeout passed."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            at = start
            while True:
                while at < len(self.log):
                    m = rx.search(self.log[at])
                    if m:
                        return m
                    at += 1
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    return None
                self._changed.wait(left)

    def wait_lines(self, text, count=1, timeout=PATIENCE):
        """The lines that hold text, once there are count of them (fewer when the output ended
        or timeout passed)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [line for line in self.log if text in line]
                left = deadline - time.monotonic()
                if len(found) >= count or self._ended or left <= 0:
                    return found
                self._changed.wait(left)

    def poll(self):
        return self.proc.poll()

    def stop(self, sig=signal.SIGTERM, timeout=PATIENCE):
        """Sends sig (unless it has ended) and returns the exit code; SIGKILL if it outlasts
        timeout. The whole output has been read when this returns."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(timeout=10)
        if self._log_file:
            self._log_file.close()
            self._log_file = None
        return rc


def stop_all(programs):
    """Kills whatever of programs (Program or Popen) still runs."""
    for p in programs:
        proc = getattr(p, "proc", p)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Headers(dict):
    """A response's header fields, found whatever the case of their names."""

    def __init__(self, pairs):
        super().__init__((k.lower(), v) for k, v in pairs)

    def get(self, key, default=None):
        return super().get(key.lower(), default)

    def __getitem__(self, key):
        return super().__getitem__(key.lower())

    def __contains__(self, key):
        return super().__contains__(key.lower())


class Exporter(Program):
    """One zxmgm-exporter listening on 127.0.0.1:0; the port is the one its log says it got.
    Exporter.program is the path of the program (set once by the test script). get() answers
    (status, headers, body); body is text unless raw (the default raw is the constructor's)."""

    program = ""

    def __init__(self, host=None, args=(), env=None, listen="127.0.0.1:0", fds=None, raw=False,
                 clock=None, handed=None):
        command = [self.program, "--listen", listen] + (["--host", str(host)] if host else [])
        command += list(args)
        extra = dict(env or {})
        if clock is not None:
            extra["ZXMGM_SIM_CLOCK"] = clock
        super().__init__(command, env=clean_env(extra), fds=fds, handed=handed)
        self.raw = raw
        m = self.wait_line(r"listening on (?:127\.0\.0\.1:(\d+)|the socket handed over "
                           r"\(tcp 127\.0\.0\.1:(\d+)\))$")
        if not m:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"exporter did not start: {self.log}")
        self.port = int(m.group(1) or m.group(2))
        self.address = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.address}"

    def wait_log(self, text, count=1, timeout=PATIENCE):
        return self.wait_lines(text, count, timeout)

    def get(self, path="/metrics", method="GET", timeout=PATIENCE, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, headers=headers or {})
            r = conn.getresponse()
            body = r.read()
            raw = self.raw if raw is None else raw
            return r.status, Headers(r.getheaders()), body if raw else body.decode()
        finally:
            conn.close()

    def stop(self, name="exporter stops cleanly"):
        """SIGTERM: the exporter stops cleanly, exit code 0."""
        rc = super().stop()
        check(name, rc == 0, f"exit code {rc} after SIGTERM; stderr {self.log}")
        return rc
