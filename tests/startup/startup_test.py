#!/usr/bin/env python3
"""The programs as services: what a service manager sees of them, with systemd not running.

The test plays systemd's part: a NOTIFY_SOCKET datagram socket of its own receives READY,
RELOADING, STOPPING and the watchdog's pings; systemd-socket-activate hands over the listening
socket; systemd-analyze verifies the units. Everything runs in a private temporary directory
on loopback.

usage: startup_test.py --daemon ZXAGENTD --exporter EXPORTER [--snmp SNMP] --console ZXMGM
                       --source DIR GROUP

Exit 0 when every check of GROUP held, 77 when the group cannot run here (skipped).
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import (check, failures, hand_over, listening_socket, wait_file,  # noqa: E402
                 wait_port)

SKIP = 77
args = None
started = []  # every process a test started, stopped at the end whatever happened


def environment(extra=None):
    """The test's environment without anything that says systemd runs us."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZXMGM_HOST", "ZXMGM_AGENT", "ZXMGM_SIM_CLOCK", "NOTIFY_SOCKET",
                        "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS", "LISTEN_PID",
                        "LISTEN_FDNAMES", "INVOCATION_ID", "JOURNAL_STREAM")}
    env.update(extra or {})
    return env


def start(argv, env, **kw):
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, **kw)
    started.append(p)
    return p


def stop(p, sig=signal.SIGTERM, timeout=20):
    """Sends sig and waits: (exit code, standard error)."""
    if p.poll() is None:
        p.send_signal(sig)
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        return None, err
    return p.returncode, err


class Notify:
    """The service manager's end of $NOTIFY_SOCKET: every datagram, in order."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def env(self, watchdog_usec=None):
        extra = {"NOTIFY_SOCKET": self.path}
        if watchdog_usec:
            extra["WATCHDOG_USEC"] = str(watchdog_usec)
        return extra

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        fields = dict(line.split("=", 1) for line in data.split("\n") if "=" in line)
        self.messages.append(fields)
        return fields

    def wait_for(self, key, timeout=20):
        """The first message from now on that carries key, skipping watchdog pings."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            m = self.receive(left)
            if m is None:
                break
            if key in m:
                return m
        return None

    def count_pings(self, seconds):
        pings = 0
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            m = self.receive(left)
            if m is not None and m.get("WATCHDOG") == "1":
                pings += 1
        return pings


def started_with(sock, argv, extra=None):
    """argv started with sock handed over, as socket activation does."""
    command, handing = hand_over(sock, argv)
    return start(command, environment(extra), **handing)


def test_wrong_socket(tmp):
    """A handed socket of the wrong family or type is refused in one line that names it; the
    program exits non-zero and makes no socket of its own."""
    home = tmp / "nothing-here"
    cases = [
        ("daemon given TCP", socket.AF_INET, socket.SOCK_STREAM, ("127.0.0.1", 0),
         [args.daemon, "--foreground", "--socket", str(home / "agent.sock")],
         r"zxagentd: the socket handed over is tcp 127\.0\.0\.1:\d+, not a listening Unix "
         r"stream socket"),
        ("daemon given a Unix datagram socket", socket.AF_UNIX, socket.SOCK_DGRAM,
         str(tmp / "dgram.sock"),
         [args.daemon, "--foreground", "--socket", str(home / "agent.sock")],
         r"the socket handed over is unix datagram .*dgram\.sock"),
        ("exporter given a Unix socket", socket.AF_UNIX, socket.SOCK_STREAM,
         str(tmp / "stream.sock"), [args.exporter, "--listen", "127.0.0.1:0"],
         r"the socket handed over is unix:.*stream\.sock, not a listening TCP socket"),
        ("exporter given UDP", socket.AF_INET, socket.SOCK_DGRAM, ("127.0.0.1", 0),
         [args.exporter, "--listen", "127.0.0.1:0"],
         r"the socket handed over is udp 127\.0\.0\.1:\d+"),
    ]
    for name, family, kind, address, argv, said in cases:
        with socket.socket(family, kind) as s:
            s.bind(address)
            if kind == socket.SOCK_STREAM:
                s.listen()
            p = started_with(s, argv)
            try:  # it ends by itself; one that serves instead is stopped and fails
                _, err = p.communicate(timeout=20)
                rc = p.returncode
            except subprocess.TimeoutExpired:
                rc, err = stop(p)
                rc = 0
        lines = [line for line in err.splitlines() if line]
        check(f"{name}: exits non-zero", rc not in (None, 0), f"rc {rc}")
        check(f"{name}: says what it got", len(lines) == 1 and re.search(said, lines[0]), err)
    check("no socket of its own", not home.exists())

    # A Unix socket elsewhere than --socket: the log and STATUS= name the one served.
    notify = Notify(tmp / "notify-elsewhere")
    served = tmp / "elsewhere.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(served))
        s.listen()
        p = started_with(s, [args.daemon, "--foreground", "--socket", str(home / "agent.sock")],
                         notify.env())
    ready = notify.wait_for("READY")
    check("STATUS= names the socket served",
          ready is not None and ready.get("STATUS") == f"serving unix:{served}", ready)
    check("the socket served answers", console(served, "cards").returncode == 0)
    rc, err = stop(p)
    check("the log names the socket served", f"listening on unix:{served} " in err, err)
    check("no socket of its own either", not home.exists())


def console(sock, *words):
    return subprocess.run([args.console, "--agent", f"unix:{sock}", *words], env=environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)


def http_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.read().decode()


def reload_and_stop(name, p, notify, still_serves):
    """SIGHUP gives RELOADING (stamped with CLOCK_MONOTONIC) then READY; SIGTERM, STOPPING."""
    before = time.clock_gettime(time.CLOCK_MONOTONIC)
    p.send_signal(signal.SIGHUP)
    reloading = notify.wait_for("RELOADING")
    ready = notify.wait_for("READY")
    after = time.clock_gettime(time.CLOCK_MONOTONIC)
    stamp = int(reloading.get("MONOTONIC_USEC", "0")) / 1e6 if reloading else 0
    check(f"{name} reloading", reloading is not None and before <= stamp <= after,
          f"{reloading} not within {before}..{after}")
    check(f"{name} ready after reload", ready is not None and p.poll() is None, ready)
    check(f"{name} serves after reload", still_serves())
    rc, err = stop(p)
    check(f"{name} stopping", notify.wait_for("STOPPING", timeout=2) is not None, notify.messages)
    check(f"{name} stops cleanly", rc == 0, f"rc {rc} {err[-2000:]}")


# ---- groups

def test_notify(tmp):
    """Each program under a watchdog: READY once it serves, pings, RELOADING, STOPPING."""
    watchdog = 400_000  # a ping is due every 0.2 s: about 10 in 2 s, at least 4 on a busy machine

    # The daemon.
    notify = Notify(tmp / "notify-agentd")
    sock = tmp / "agent.sock"
    p = start([args.daemon, "--foreground", "--socket", str(sock)],
              environment(notify.env(watchdog)))
    ready = notify.wait_for("READY")
    # READY means that the socket serves: a client connecting now gets its answer.
    check("zxagentd ready", ready is not None and str(sock) in ready.get("STATUS", ""), ready)
    check("zxagentd serves once ready", console(sock, "cards").returncode == 0)
    pings = notify.count_pings(2.0)
    check("zxagentd watchdog pings", 4 <= pings <= 25, f"{pings} pings in 2 s")
    reload_and_stop("zxagentd", p, notify, lambda: console(sock, "cards").returncode == 0)
    check("zxagentd lock removed at stop", not pathlib.Path(f"{sock}.lock").exists())

    # Without a watchdog, no pings.
    quiet = Notify(tmp / "notify-quiet")
    p = start([args.daemon, "--foreground", "--socket", str(tmp / "quiet.sock")],
              environment(quiet.env()))
    check("no watchdog: ready", quiet.wait_for("READY") is not None)
    check("no watchdog: no pings", quiet.count_pings(0.6) == 0, quiet.messages)
    stop(p)

    # The exporter.
    notify = Notify(tmp / "notify-exporter")
    p = start([args.exporter, "--listen", "127.0.0.1:0"], environment(notify.env(watchdog)))
    ready = notify.wait_for("READY")
    # The status names the port the exporter got, the one it listens on.
    told = re.search(r"127\.0\.0\.1:(\d+)", (ready or {}).get("STATUS", ""))
    port = wait_port(p)
    check("exporter ready", told is not None and int(told.group(1)) == port, (ready, port))
    check("exporter serves once ready", http_get(port, "/-/healthy")[0] == 200)
    pings = notify.count_pings(2.0)
    check("exporter watchdog pings", 4 <= pings <= 25, f"{pings} pings in 2 s")
    reload_and_stop("exporter", p, notify, lambda: http_get(port, "/-/healthy")[0] == 200)

    # The subagent, with no master to reach: it serves (and retries the master) all the same.
    if args.snmp:
        notify = Notify(tmp / "notify-snmp")
        p = start([args.snmp, "--foreground", "--agentx-socket", f"unix:{tmp}/no-master"],
                  environment(notify.env(watchdog)))
        check("subagent ready", notify.wait_for("READY") is not None)
        pings = notify.count_pings(2.0)
        check("subagent watchdog pings", 4 <= pings <= 25, f"{pings} pings in 2 s")
        reload_and_stop("subagent", p, notify, lambda: p.poll() is None)


def test_activation(tmp):
    """The socket made by the service manager, handed over: clients that came first are served."""
    if not shutil.which("systemd-socket-activate"):
        print("systemd-socket-activate is not installed (Debian package systemd)")
        return SKIP
    # The daemon starts on the first connection, which waits in the socket's queue meanwhile.
    notify = Notify(tmp / "notify-agentd")
    sock = tmp / "activated.sock"
    # It hands on only the variables named with -E.
    p = start(["systemd-socket-activate", "-l", str(sock), "-E", f"NOTIFY_SOCKET={notify.path}",
               args.daemon, "--foreground", "--socket", str(sock)], environment())
    wait_file(sock, process=p)
    first = console(sock, "cards")
    check("daemon serves the handed socket", first.returncode == 0, first.stderr)
    check("daemon ready", notify.wait_for("READY") is not None)
    check("daemon takes no lock of its own", not pathlib.Path(f"{sock}.lock").exists())
    rc, err = stop(p)
    check("daemon says so", "handed over" in err, err[-2000:])
    check("daemon stops cleanly", rc == 0, f"rc {rc}")

    # The exporter: its --listen gives way to the handed socket. The socket is made here, on
    # a port the kernel chose (systemd-socket-activate takes no port 0), and handed over as
    # the service manager does; a request made before the exporter is ready waits in its queue.
    notify = Notify(tmp / "notify-exporter")
    listener = listening_socket()
    port = listener.getsockname()[1]
    command, handing = hand_over(listener, [args.exporter, "--listen", "127.0.0.1:1"])
    p = start(command, environment({"NOTIFY_SOCKET": notify.path}), **handing)
    listener.close()
    status, body = http_get(port, "/metrics")
    check("exporter serves the handed socket", status == 200 and "zxmgm_" in body, status)
    ready = notify.wait_for("READY")
    check("exporter ready on it", ready is not None and
          ready.get("STATUS", "").endswith(f"handed over (tcp 127.0.0.1:{port})"), ready)
    rc, err = stop(p)
    check("exporter stops cleanly", rc == 0, f"rc {rc} {err[-2000:]}")


def detach(tmp, sock, pid_file, wrap=()):
    """Starts a daemon that detaches; (exit code of the starter, its stderr, the daemon's pid)."""
    p = subprocess.Popen([*wrap, args.daemon, "--socket", str(sock), "--pid-file", str(pid_file)],
                         env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    rc = p.wait(timeout=20)
    # The daemon writes its pid file once detached, while or after its starter exits.
    deadline = time.monotonic() + 20
    while rc == 0 and not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    pid = None
    while pid is None and time.monotonic() < deadline and pid_file.exists():
        text = pid_file.read_text()
        pid = int(text) if text.endswith("\n") else None  # whole once its line ends
        if pid is None:
            time.sleep(0.02)
    if pid:
        started.append(pid)
    # The detached daemon no longer holds the terminal's end: its standard error reads to its end
    # at once, while the daemon lives on.
    err = p.stderr.read().decode()
    return rc, err, pid


def gone(pid):
    """Whether pid has ended (a zombie that nobody reaps here counts as ended)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def stop_detached(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if gone(pid):
            return True
        time.sleep(0.02)
    return False


def receive_lines(sock, until, timeout=10):
    """Datagrams from sock until one satisfies until, or timeout."""
    lines = []
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            lines.append(sock.recv(4096).decode())
        except socket.timeout:
            break
        if until(lines[-1]):
            break
    return lines


def test_detach(tmp):
    """Detached without systemd: nothing more on the terminal; socket and lock gone at stop."""
    sock, pid_file = tmp / "detached.sock", tmp / "detached.pid"
    rc, err, pid = detach(tmp, sock, pid_file)
    check("starter exits 0", rc == 0, rc)
    check("terminal left alone", err == "", err)
    check("detached daemon serves", pid is not None and console(sock, "cards").returncode == 0)
    if pid is None:
        return
    check("lock held while serving", pathlib.Path(f"{sock}.lock").exists())
    check("stops on SIGTERM", stop_detached(pid))
    check("socket removed", not sock.exists())
    check("lock removed", not pathlib.Path(f"{sock}.lock").exists())
    check("pid file removed", not pid_file.exists())


def test_syslog(tmp):
    """Detached without systemd, the log goes to syslog: a /dev/log of the test's, in a mount
    namespace of the daemon's own."""
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("no mount namespace for a /dev/log of the test's own here (needs root)")
        return SKIP
    dev = tmp / "dev"
    dev.mkdir()
    (dev / "null").touch()
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(dev / "log"))
    # /dev/null stays the real one; the rest of /dev is the test's.
    wrap = ["unshare", "-m", "sh", "-c",
            f'mount --bind /dev/null "{dev}/null" && mount --bind "{dev}" /dev && exec "$0" "$@"']
    sock, pid_file = tmp / "syslog.sock", tmp / "syslog.pid"
    rc, err, pid = detach(tmp, sock, pid_file, wrap)
    check("starter exits 0", rc == 0, f"rc {rc} {err}")
    check("terminal left alone", err == "", err)
    lines = receive_lines(log, lambda l: "listening on" in l)
    # <30>: facility daemon (3), priority info (6); tagged with the program and its pid.
    check("log line in syslog", any(re.match(rf"<30>.* zxagentd\[{pid}\]: listening on unix:{re.escape(str(sock))}", l)
                                    for l in lines), lines)
    if pid is not None:
        check("stops on SIGTERM", stop_detached(pid))
        lines = receive_lines(log, lambda l: "stopping on SIGTERM" in l)
        check("stopping logged", lines and "stopping on SIGTERM" in lines[-1], lines)


def test_units(tmp):
    """The units as shipped: notify services with watchdogs, sockets they require and follow,
    clients ordered after the daemon's socket; systemd-analyze finds nothing wrong."""
    units = pathlib.Path(args.source) / "contrib" / "systemd"
    text = {u.name: u.read_text() for u in units.iterdir() if u.suffix in (".service", ".socket")}

    def has(unit, line):
        return check(f"{unit}: {line}", re.search(rf"^{re.escape(line)}$", text.get(unit, ""), re.M),
                     "missing")

    for service in ("zxagentd.service", "zxmgm-exporter.service", "zxmgm-snmp.service"):
        has(service, "Type=notify")
        check(f"{service}: WatchdogSec", re.search(r"^WatchdogSec=\d+", text.get(service, ""), re.M))
    for name, listen in (("zxagentd", "ListenStream=/run/zxmgm/agent.sock"),
                         ("zxmgm-exporter", "ListenStream=127.0.0.1:9873")):
        has(f"{name}.socket", listen)
        for dependency in ("Requires", "After"):
            check(f"{name}.service: {dependency}={name}.socket",
                  re.search(rf"^{dependency}=(.* )?{name}\.socket\b", text.get(f"{name}.service", ""),
                            re.M))
    for client in ("zxmgm-exporter.service", "zxmgm-snmp.service"):
        check(f"{client} waits for the daemon's socket",
              re.search(r"^After=.*\bzxagentd\.socket\b", text.get(client, ""), re.M))

    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze is not installed (Debian package systemd): units not verified")
        return
    # The units as installed, with the programs at the paths they name taken from the build.
    programs = {"zxagentd": args.daemon, "zxmgm-exporter": args.exporter}
    if args.snmp:
        programs["zxmgm-snmp"] = args.snmp
    staged = tmp / "units"
    staged.mkdir()
    for name, body in text.items():
        if name.endswith(".service") and name[:-8] not in programs:
            continue
        for program, path in programs.items():
            body = re.sub(rf"^(Exec\w+=)/usr/s?bin/{re.escape(program)}\b", rf"\g<1>{path}", body,
                          flags=re.M)
        (staged / name).write_text(body)
    p = subprocess.run([analyze, "verify", "--man=no", *sorted(str(u) for u in staged.iterdir())],
                       capture_output=True, text=True, timeout=120)
    said = (p.stdout + p.stderr).strip()
    if p.returncode != 0 and re.search(r"Failed to (connect|initialize|setup)|not been booted", said):
        print(f"systemd-analyze cannot run here, units not verified: {said}")
        return
    check("systemd-analyze verify", p.returncode == 0 and said == "", said)


def test_exceptions(tmp):
    """An exception that escapes main (std::thread's system_error when no thread can be had) is
    said in one line and exits 1, not an abort without a word."""
    if args.sanitized:
        print("the sanitizers' own threads cannot start under the process limit either")
        return SKIP
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
        print("needs root, setpriv and prlimit to run a program as nobody with a process limit")
        return SKIP
    # nobody's processes and threads at most 1: the program itself, so that no thread starts.
    prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
              "prlimit", "--nproc=1"]
    if subprocess.run(prefix + [args.exporter, "--version"], capture_output=True,
                      env=environment(), timeout=30).returncode != 0:
        print("nobody cannot run the built programs here (a folder above the build is closed)")
        return SKIP
    p = subprocess.run(prefix + [args.exporter, "--listen", "127.0.0.1:0"], env=environment(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    last = p.stderr.rstrip("\n").rsplit("\n", 1)[-1]
    check("exporter without threads", p.returncode == 1 and last.startswith("zxmgm-exporter: ")
          and "Resource temporarily unavailable" in last and "terminate" not in p.stderr,
          f"rc {p.returncode} {p.stderr!r}")


GROUPS = {"notify": test_notify, "exceptions": test_exceptions, "activation": test_activation,
          "wrong_socket": test_wrong_socket, "detach": test_detach,
          "syslog": test_syslog, "units": test_units}


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--snmp")
    parser.add_argument("--console", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    for program in ("daemon", "exporter", "snmp", "console"):
        if getattr(args, program):
            setattr(args, program, os.path.abspath(getattr(args, program)))
    with tempfile.TemporaryDirectory(prefix="zxmgm-startup-") as tmp:
        try:
            rc = GROUPS[args.group](pathlib.Path(tmp))
        finally:
            for p in started:
                if isinstance(p, int):
                    try:
                        os.kill(p, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                elif p.poll() is None:
                    p.kill()
                    p.wait()
    if rc == SKIP:
        return SKIP
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
