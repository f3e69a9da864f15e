#!/usr/bin/env python3
"""What a simulated fleet costs: brings up fleets of several sizes in turn (fleet.py), lets
each run a while, and prints one Markdown table row per size.

  measure.py [--sizes 10,25,50] [--circuits 64] [--interval 5] [--settle 40] [--window 60]
             [--build BUILD]

Per host: the exporter's scrape duration and the SNMP exporter's poll duration (medians over
the hosts, as Prometheus recorded them), and the CPU our four programs on the host used (CPU
seconds per second of the window, from /proc). Per shard: samples ingested per second, series
in the head block, resident memory, and memory per series. A benchmark, not a test: the figures
depend on the machine and on what else runs on it.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleet as fleetlib  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def values(f, server, expr):
    return [v for _, v in f.query(server, expr)]


def measure(size, args):
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"zxfleet-{size}-"))
    f = fleetlib.Fleet(work)
    try:
        f.up(size, args.build, args.circuits, {}, 2, args.interval, "")
        # Every host's aggregates at the global server first: a short settle alone may end
        # before the first federation.
        fleetlib.wait_for(lambda: len(values(f, "global", "instance:zxmgm_circuits:count")) >= size,
                          120, "every host's aggregates at the global server")
        time.sleep(args.settle)
        ours = [p for p in f.state["processes"] if not p["name"].startswith("mon/")]
        before = {p["pid"]: cpu_seconds(p["pid"]) for p in ours}
        time.sleep(args.window)
        used = sum(cpu_seconds(p["pid"]) - before[p["pid"]] for p in ours)
        shards = [f"shard{k}" for k in range(2)]
        window = f"{int(args.window)}s"
        scrape = values(f, "shard0", 'scrape_duration_seconds{job="zxmgm"}') + \
            values(f, "shard1", 'scrape_duration_seconds{job="zxmgm"}')
        poll = values(f, "shard0", 'scrape_duration_seconds{job="zxmgm_snmp"}') + \
            values(f, "shard1", 'scrape_duration_seconds{job="zxmgm_snmp"}')
        ingest = [sum(values(f, s, f"rate(prometheus_tsdb_head_samples_appended_total[{window}])"))
                  for s in shards]
        series = [sum(values(f, s, "prometheus_tsdb_head_series")) for s in shards]
        memory = [sum(values(f, s, "process_resident_memory_bytes")) for s in shards]
        circuits = sum(values(f, "global", "instance:zxmgm_circuits:count"))
        return {
            "hosts": size, "circuits": int(circuits),
            "scrape_ms": 1000 * statistics.median(scrape) if scrape else float("nan"),
            "poll_ms": 1000 * statistics.median(poll) if poll else float("nan"),
            "cpu_per_host": used / args.window / size,
            "ingest": statistics.median(ingest), "series": statistics.median(series),
            "memory_mb": statistics.median(memory) / 2**20,
            "bytes_per_series": statistics.median(m / s for m, s in zip(memory, series) if s),
        }
    finally:
        f.down()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10,25,50")
    parser.add_argument("--circuits", type=int, default=64)
    parser.add_argument("--interval", type=int, default=5)
    parser.add_argument("--settle", type=float, default=40)
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--build", default=str(fleetlib.SOURCE / "build"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("measure.py: needs root for network namespaces")
    print("| hosts | circuits | scrape per host (median) | SNMP poll per host (median) "
          "| CPU per host (our programs) | samples/s per shard | series per shard "
          "| shard RSS | bytes per series |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size in (int(s) for s in args.sizes.split(",")):
        r = measure(size, args)
        print(f"| {r['hosts']} | {r['circuits']} | {r['scrape_ms']:.1f} ms | {r['poll_ms']:.1f} ms "
              f"| {100 * r['cpu_per_host']:.2f} % of a core | {r['ingest']:.0f} | {r['series']:.0f} "
              f"| {r['memory_mb']:.0f} MiB | {r['bytes_per_series']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
