#!/usr/bin/env python3
"""The Debian packages, as a user gets them: built by cpack, unpacked with dpkg-deb -x into a
private root (never the machine's /usr), their control fields, their files, the programs run
from the unpacked tree, both consumers of the development files, and lintian.

usage: package_test.py STEP --build BUILD --work WORK --source SOURCE --version VERSION
                       [--program NAME ...] [--unit NAME ...] [--python INTERPRETER]
STEP is one of: build, contents, run, units, scripts, docs, consumers, lintian (build first).
"""
import argparse
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the shared module leaves no cache in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from e2e import check, failures  # noqa: E402

ARGS = None
PACKAGES = {"runtime": "libzxmgm0", "development": "libzxmgm-dev", "tools": "zxmgm-tools"}


def run(command, timeout=120, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kw)


def work():
    return pathlib.Path(ARGS.work)


def root():
    return work() / "root"


def debs():
    return {p: work() / "pkg" / f"{p}_{ARGS.version}-1_amd64.deb" for p in PACKAGES.values()}


def libdir():
    found = glob.glob(str(root() / "usr/lib/*/libzxmgm.so.0"))
    return pathlib.Path(found[0]).parent if found else root() / "usr/lib"


def clean_env(**extra):
    """The environment of a program run from the unpacked root only."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZXMGM_") and k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH")}
    env["LD_LIBRARY_PATH"] = str(libdir())
    env.update(extra)
    return env


# ---- steps

def step_build():
    shutil.rmtree(work(), ignore_errors=True)
    (work() / "pkg").mkdir(parents=True)
    p = run(["cpack", "-G", "DEB", "--config", f"{ARGS.build}/CPackConfig.cmake",
             "-B", str(work() / "pkg")], timeout=300)
    if not check("cpack", p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]):
        return
    # The SNMP module has no SONAME by intent; no package step may take it for a library.
    check("cpack", "missing soname" not in (p.stdout + p.stderr).lower(), p.stdout + p.stderr)
    for package, path in debs().items():
        if check("cpack", path.exists(), f"no {path.name} among {os.listdir(work() / 'pkg')}"):
            p = run(["dpkg-deb", "-x", str(path), str(root())])
            check("dpkg-deb -x", p.returncode == 0, p.stderr)


def field(package, name):
    p = run(["dpkg-deb", "-f", str(debs()[package]), name])
    return p.stdout.strip()


def files(package):
    p = run(["dpkg-deb", "-c", str(debs()[package])])
    return [line.split()[5][1:] for line in p.stdout.splitlines() if not line.startswith("d")]


def step_contents():
    version = f"{ARGS.version}-1"
    lib, dev, tools = PACKAGES["runtime"], PACKAGES["development"], PACKAGES["tools"]
    for package in PACKAGES.values():
        check(package, field(package, "Package") == package, field(package, "Package"))
        check(package, field(package, "Version") == version, field(package, "Version"))
        check(package, re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", field(package, "Maintainer")),
              field(package, "Maintainer"))
        check(package, field(package, "Description").count("\n") >= 3,
              "a synopsis and an extended description")
    # Dependencies: dpkg-shlibdeps found Debian's libraries; the packages' own are exact.
    depends = {p: field(p, "Depends") for p in PACKAGES.values()}
    check(lib, re.search(r"\blibc6 \(>= ", depends[lib]) and "libstdc++6" in depends[lib],
          depends[lib])
    check(dev, f"{lib} (= {version})" in depends[dev], depends[dev])
    check(tools, f"{lib} (= {version})" in depends[tools], depends[tools])
    check(tools, re.search(r"\blibedit2 \(>= ", depends[tools]), depends[tools])
    if "zxmgm-snmp" in ARGS.program:
        check(tools, "libsnmp" in depends[tools], depends[tools])
    shlibs = run(["dpkg-deb", "-I", str(debs()[lib]), "shlibs"]).stdout
    check(lib, f"libzxmgm 0 {lib} (>= {version})" in shlibs, shlibs)

    contents = {p: files(p) for p in PACKAGES.values()}
    everything = [f for listed in contents.values() for f in listed]
    check("files", len(everything) == len(set(everything)),
          sorted({f for f in everything if everything.count(f) > 1}))
    sonames = [f for f in contents[lib] if re.search(r"\.so\.\d+$", f)]
    check(lib, any(f.endswith("/libzxmgm.so.0") for f in sonames) and
          any(f.endswith("/libzxmgm_zxcomm.so.0") for f in sonames), contents[lib])
    check(lib, not any(re.search(r"\.so$|\.a$|\.h$|\.pc$", f) for f in contents[lib]),
          "development files in the runtime package")
    for wanted in [r"/include/zxmgm/zxmgm\.h$", r"/pkgconfig/zxmgm\.pc$",
                   r"/pkgconfig/zxmgm-zxcomm\.pc$", r"/cmake/zxmgm/zxmgmConfig\.cmake$",
                   r"/libzxmgm\.so$"]:
        check(dev, any(re.search(wanted, f) for f in contents[dev]), f"no {wanted}")
    wanted = ["/usr/share/man/man1/zxmgm.1.gz", "/usr/share/man/man5/zxmgm-host.5.gz",
              "/usr/share/zxmgm/hosts/default.json", f"/usr/share/doc/{tools}/copyright",
              f"/usr/share/doc/{tools}/README.md", f"/usr/share/doc/{tools}/docs/console.md",
              "/usr/lib/sysusers.d/zxmgm.conf"]
    check(dev, f"/usr/share/doc/{dev}/README.md" in contents[dev], "no README.md")
    # The ldconfig trigger does what a maintainer script would: none of them runs ldconfig.
    check(lib, "activate-noawait ldconfig" in
          run(["dpkg-deb", "-I", str(debs()[lib]), "triggers"]).stdout, "no ldconfig trigger")
    for script in ("postinst", "postrm"):
        text = run(["dpkg-deb", "-I", str(debs()[lib]), script]).stdout
        check(lib, not re.search(r"^\s*ldconfig", text, re.M), f"{script} runs ldconfig: {text}")
    wanted += [f"/usr/lib/systemd/system/{u}" for u in ARGS.unit]
    for name in wanted:
        check(tools, name in contents[tools], f"no {name}")
    for program in ARGS.program:
        check(tools, any(re.search(r"^/usr/s?bin/" + re.escape(program) + "$", f)
                         for f in contents[tools]),
              f"the built program {program} is not in the package")
    if "zxmgm-snmp" in ARGS.program:
        check(tools, any(f.startswith("/usr/share/snmp/mibs/") for f in contents[tools]),
              "no MIB module")
    for rules in glob.glob(os.path.join(ARGS.source, "contrib/prometheus/*.yml")):
        name = "/usr/share/zxmgm/prometheus/" + os.path.basename(rules)
        check(tools, name in contents[tools], f"no {name}")
    name = "/usr/share/zxmgm/alertmanager/alertmanager.yml"
    check(tools, name in contents[tools], f"no {name}")
    if "python" in PACKAGES:
        py = PACKAGES["python"]
        check(py, f"{lib} (= {version})" in depends[py] and "python3 (>= " in depends[py],
              depends[py])
        check(py, field(py, "Section") == "python", field(py, "Section"))
        package_dir = "/usr/lib/python3/dist-packages/zxmgm/"
        for name in ("__init__.py", "_records.py", "__init__.pyi", "_zxmgm.pyi", "py.typed"):
            check(py, package_dir + name in contents[py], f"no {package_dir}{name}")
        check(py, any(re.fullmatch(re.escape(package_dir) + r"_zxmgm\.cpython-\d+-.+\.so", f)
                      for f in contents[py]), contents[py])
        check(py, f"/usr/share/doc/{py}/copyright" in contents[py], "no copyright")


def step_run():
    env = clean_env()
    zxmgm = root() / "usr/bin/zxmgm"
    # The unpacked programs use the unpacked libraries.
    p = run(["ldd", str(zxmgm)], env=env)
    for line in p.stdout.splitlines():
        if "libzxmgm" in line:
            check("ldd", str(root()) in line, line)
    p = run([str(zxmgm), "tree"], env=env, timeout=60)
    check("zxmgm tree", p.returncode == 0 and p.stdout.startswith("host default\n") and
          "dlci 16" in p.stdout, p.stdout + p.stderr)
    hosts = root() / "usr/share/zxmgm/hosts"
    p = run([str(zxmgm), "--host", str(hosts / "large.json"), "--json", "cards"], env=env)
    check("zxmgm --host large.json", p.returncode == 0 and '"cards"' in p.stdout, p.stderr)
    for program in ARGS.program:
        found = [d for d in ("usr/bin", "usr/sbin") if (root() / d / program).exists()]
        if not check(program, found, "not unpacked"):
            continue
        p = run([str(root() / found[0] / program), "--version"], env=env, timeout=30)
        check(f"{program} --version", p.returncode == 0 and ARGS.version in p.stdout,
              p.stdout + p.stderr)
    if "python" in PACKAGES:
        run_python()


# What a user of the module sees with the unpacked tree on PYTHONPATH: the built-in host's
# circuits, the doctor's finding, the error of an agent that is not there, the stubs.
PYTHON_CHECK = """
import pathlib, zxmgm
records = list(zxmgm.sweep())
circuits = {r.dlci: r.state for r in records if r.kind == "circuit"}
assert len(circuits) == 5 and circuits[100] == "inactive", circuits
assert 100 in [f.dlci for f in zxmgm.doctor(interval=0)]
try:
    zxmgm.sweep(agent="unix:/nonexistent/zx/agent.sock")
except zxmgm.Error as e:
    assert e.code in (1, 11), e.code
else:
    raise AssertionError("no zxmgm.Error")
here = pathlib.Path(zxmgm.__file__).parent
assert all((here / n).is_file() for n in ("__init__.pyi", "_zxmgm.pyi", "py.typed"))
print(zxmgm.__file__)
"""


def run_python():
    env = clean_env()
    del env["LD_LIBRARY_PATH"]  # the extension finds the unpacked libraries by its own run path
    env["PYTHONPATH"] = str(root() / "usr/lib/python3/dist-packages")
    p = run([ARGS.python, "-c", PYTHON_CHECK], env=env, timeout=120, cwd=str(work()))
    check("import zxmgm", p.returncode == 0 and str(root()) in p.stdout, p.stdout + p.stderr)


def step_units():
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("no systemd-analyze: the units are not verified")
        return
    with tempfile.TemporaryDirectory(prefix="zxmgm-units-") as tmp:
        paths = []
        for unit in ARGS.unit:
            text = (root() / "usr/lib/systemd/system" / unit).read_text()
            # Point the unit at the unpacked programs: verify checks that they exist.
            text = re.sub(r"(ExecStart=)(/usr/s?bin/)", lambda m: m.group(1) + str(root()) + m.group(2), text)
            if unit.endswith(".service"):
                for option in ("NoNewPrivileges=yes", "ProtectSystem=strict", "Type=notify"):
                    check(unit, option in text, f"no {option}")
                check(unit, "DynamicUser=yes" in text or re.search(r"^User=", text, re.M),
                      "no user")
            path = pathlib.Path(tmp) / unit
            path.write_text(text)
            paths.append(str(path))
        if paths:
            # man: references are looked up in the unpacked pages.
            p = run([analyze, "verify"] + paths, env=clean_env(MANPATH=str(root() / "usr/share/man")))
            check("systemd-analyze verify", p.returncode == 0 and not p.stderr.strip(),
                  p.stdout + p.stderr)


def step_scripts():
    """The tools package's maintainer scripts, run as dpkg runs them, with the system's tools
    replaced by stubs that log their calls (and a folder standing for /run/systemd/system, the
    scripts' sign of a running systemd: the machine's own is left alone)."""
    with tempfile.TemporaryDirectory(prefix="zxmgm-scripts-") as tmp:
        tmp = pathlib.Path(tmp)
        p = run(["dpkg-deb", "-e", str(debs()[PACKAGES["tools"]]), str(tmp / "control")])
        if not check("dpkg-deb -e", p.returncode == 0, p.stderr):
            return
        (tmp / "bin").mkdir()
        (tmp / "running").mkdir()
        log = tmp / "calls"
        for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-sysusers"):
            stub = tmp / "bin" / tool
            # "was-enabled" answers yes, as it does for a unit never seen before.
            stub.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{log}"\nexit 0\n')
            stub.chmod(0o755)
        env = dict(os.environ, PATH=f"{tmp / 'bin'}:/usr/bin:/bin")

        def play(script, *args):
            path = tmp / "control" / script
            if not check(script, path.exists(), "not in the package"):
                return []
            text = path.read_text().replace("/run/systemd/system", str(tmp / "running"))
            (tmp / script).write_text(text)
            log.write_text("")
            p = run(["sh", "-e", str(tmp / script), *args], env=env)
            check(f"{script} {' '.join(args)}", p.returncode == 0, p.stdout + p.stderr)
            return log.read_text().splitlines()

        units = " ".join(ARGS.unit)
        calls = play("postinst", "configure")
        check("postinst configure", "systemd-sysusers zxmgm.conf" in calls, calls)
        for unit in ARGS.unit:
            check("postinst configure", f"deb-systemd-helper enable {unit}" in calls, calls)
        check("postinst configure", f"deb-systemd-invoke start {units}" in calls, calls)
        calls = play("postinst", "configure", f"{ARGS.version}-1")
        check("postinst configure (upgrade)", f"deb-systemd-invoke restart {units}" in calls, calls)
        calls = play("prerm", "remove")
        check("prerm remove", f"deb-systemd-invoke stop {units}" in calls, calls)
        calls = play("prerm", "upgrade", f"{ARGS.version}-1")
        check("prerm upgrade", not any("stop" in c for c in calls), calls)
        calls = play("postrm", "purge")
        check("postrm purge", f"deb-systemd-helper purge {units}" in calls, calls)


def step_docs():
    """Every relative link of every installed document resolves in the installed tree."""
    docs = list(root().glob("usr/share/doc/*/**/*.md"))
    check("docs", docs, "no documents installed")
    for doc in docs:
        text = doc.read_text()
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a URL
            check(f"{doc.relative_to(root())}", (doc.parent / target).exists(),
                  f"link to {target} does not resolve")


def step_consumers():
    env = clean_env()
    pkgconfig = libdir() / "pkgconfig"
    env["PKG_CONFIG_PATH"] = str(pkgconfig)
    env["PKG_CONFIG_LIBDIR"] = str(pkgconfig)  # the machine's own .pc files stay out
    client = pathlib.Path(ARGS.source) / "examples" / "client.cpp"
    with tempfile.TemporaryDirectory(prefix="zxmgm-consumers-") as tmp:
        flags = run(["pkg-config", "--cflags", "--libs", "zxmgm", "zxmgm-zxcomm"], env=env)
        if check("pkg-config", flags.returncode == 0, flags.stderr):
            out = pathlib.Path(tmp) / "client-pc"
            cxx = os.environ.get("CXX", "c++")
            p = run([cxx, str(client), "-o", str(out)] + flags.stdout.split(), env=env, timeout=300)
            if check("pkg-config consumer builds", p.returncode == 0, p.stderr):
                check_client("pkg-config consumer", out, env)
        # The CMake package, from the unpacked root alone.
        build = pathlib.Path(tmp) / "cmake"
        p = run(["cmake", "-S", str(client.parent), "-B", str(build),
                 f"-DCMAKE_PREFIX_PATH={root() / 'usr'}", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                 "-DCMAKE_BUILD_TYPE=Release"], env=env, timeout=300)
        if check("cmake consumer configures", p.returncode == 0, p.stdout + p.stderr):
            p = run(["cmake", "--build", str(build)], env=env, timeout=300)
            if check("cmake consumer builds", p.returncode == 0, p.stdout + p.stderr):
                check_client("cmake consumer", build / "zxmgm-example-client", env)


def check_client(name, program, env):
    p = run([str(program)], env=env, timeout=60)
    check(name, p.returncode == 0 and "card 1\n" in p.stdout and
          re.search(r"^dlci 16: \d+ frames and \d+ bytes sent", p.stdout, re.M) and
          "not there, as expected" in p.stdout and "code 12: no such card" in p.stderr,
          p.stdout + p.stderr)
    p = run(["ldd", str(program)], env=env)
    check(name, all(str(root()) in line for line in p.stdout.splitlines() if "libzxmgm" in line),
          p.stdout)


def step_lintian():
    lintian = shutil.which("lintian")
    if not check("lintian", lintian is not None, "lintian is not installed (tools/deps.sh)"):
        return
    p = run([lintian, "--fail-on", "error", "--tag-display-limit", "0"] +
            [str(d) for d in debs().values()], timeout=300)
    tags = [line for line in p.stdout.splitlines() if re.match(r"^[EWIXPO]: ", line)]
    print("\n".join(tags) or "lintian: no tags")
    check("lintian", p.returncode == 0 and not any(t.startswith("E: ") for t in tags),
          "\n".join(tags) + p.stderr)
    # Warnings of ours that were fixed stay fixed; the hardening ones are shown at the info level.
    p = run([lintian, "--display-info", "--tag-display-limit", "0"] +
            [str(d) for d in debs().values()], timeout=300)
    tags += [line for line in p.stdout.splitlines() if line.startswith("I: ")]
    for tag in ("maintscript-calls-ldconfig", "hardening-no-bindnow", "hardening-no-fortify-functions",
                "hardening-no-relro"):
        found = [t for t in tags if f" {tag} " in t or t.endswith(f" {tag}")]
        check("lintian", not found, "\n".join(found))


STEPS = {"build": step_build, "contents": step_contents, "run": step_run, "units": step_units,
         "scripts": step_scripts, "docs": step_docs, "consumers": step_consumers,
         "lintian": step_lintian}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=STEPS)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--unit", action="append", default=[])
    # The Python module is built: its package, and the interpreter it is built for.
    parser.add_argument("--python", default="")
    ARGS = parser.parse_args()
    if ARGS.python:
        PACKAGES["python"] = "python3-zxmgm"
    if ARGS.step != "build" and not all(d.exists() for d in debs().values()):
        failures.append("the packages were not built (the package.build test failed)")
    else:
        STEPS[ARGS.step]()
    print(f"{ARGS.step}: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
