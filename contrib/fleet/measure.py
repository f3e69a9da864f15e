#!/usr/bin/env python3
"""What a simulated fleet costs: brings up fleets of several sizes in turn (fleet.py), lets
each run a while, and prints one Markdown table row per size.

  measure.py [--sizes 10,25,50] [--circuits 64] [--shards 3] [--interval 5] [--settle 40]
             [--window 60] [--build BUILD]

Per host: the exporter's scrape duration and the SNMP exporter's poll duration (medians over
the hosts, as Prometheus recorded them), and the CPU our four programs on the host used (CPU
seconds per second of the window, from /proc). Per circuit: the series of the exporter's job
that carry a `dlci` label in the store (what the shards remote-wrote: the exporter's series as
Prometheus kept them and the recording rules' results). Per shard: samples ingested per second,
series in the head block (the median, and the largest divided by the mean: the balance),
resident memory and memory per series. The store: its series, resident memory and memory per
series. A benchmark, not a test: the figures depend on the machine and on what else runs on it.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the modules beside it leave no cache in the source tree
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


def own_metric(text, name):
    """The value of an unlabelled sample in a text exposition."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise RuntimeError(f"no {name} in the answer")


def measure(size, args):
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"zxfleet-{size}-"))
    f = fleetlib.Fleet(work)
    try:
        f.up(size, args.build, args.circuits, {}, args.shards, args.interval, "")
        # Every host's aggregates at the global server and in the store first: a short settle
        # alone may end before the first federation.
        fleetlib.wait_for(lambda: len(values(f, "global", "instance:zxmgm_up:max")) >= size,
                          120, "every host's aggregate at the global server")
        fleetlib.wait_for(lambda: len(values(f, "store", "instance:zxmgm_circuits:count")) >= size,
                          120, "every host's aggregates in the store")
        time.sleep(args.settle)
        ours = [p for p in f.state["processes"] if not p["name"].startswith("mon/")]
        before = {p["pid"]: cpu_seconds(p["pid"]) for p in ours}
        time.sleep(args.window)
        used = sum(cpu_seconds(p["pid"]) - before[p["pid"]] for p in ours)
        shards = [f"shard{k}" for k in range(args.shards)]
        window = f"{int(args.window)}s"
        scrape = [v for s in shards for v in values(f, s, 'scrape_duration_seconds{job="zxmgm"}')]
        poll = [v for s in shards for v in values(f, s, 'scrape_duration_seconds{job="zxmgm_snmp"}')]
        ingest = [sum(values(f, s, f"rate(prometheus_tsdb_head_samples_appended_total[{window}])"))
                  for s in shards]
        series = [sum(values(f, s, "prometheus_tsdb_head_series")) for s in shards]
        memory = [sum(values(f, s, "process_resident_memory_bytes")) for s in shards]
        circuits = sum(values(f, "store", "instance:zxmgm_circuits:count"))
        per_circuit = sum(values(f, "store", 'count({job="zxmgm",dlci!=""})'))
        stored = sum(values(f, "store", 'count({__name__!=""})'))
        store_memory = own_metric(f.http(fleetlib.STORE_PORT, "/metrics"), "process_resident_memory_bytes")
        return {
            "hosts": size, "circuits": int(circuits),
            "series_per_circuit": per_circuit / circuits if circuits else float("nan"),
            "balance": max(series) / statistics.mean(series) if any(series) else float("nan"),
            "store_series": stored, "store_mb": store_memory / 2**20,
            "store_bytes_per_series": store_memory / stored if stored else float("nan"),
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
    parser.add_argument("--shards", type=int, default=3)
    parser.add_argument("--interval", type=int, default=5)
    parser.add_argument("--settle", type=float, default=40)
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--build", default=str(fleetlib.SOURCE / "build"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("measure.py: needs root for network namespaces")
    print("| hosts | circuits | series per circuit (stored) | scrape per host (median) "
          "| SNMP poll per host (median) | CPU per host (our programs) | samples/s per shard "
          "| series per shard | largest ÷ mean | shard RSS | shard bytes per series "
          "| store series | store RSS | store bytes per series |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size in (int(s) for s in args.sizes.split(",")):
        r = measure(size, args)
        print(f"| {r['hosts']} | {r['circuits']} | {r['series_per_circuit']:.1f} "
              f"| {r['scrape_ms']:.1f} ms | {r['poll_ms']:.1f} ms "
              f"| {100 * r['cpu_per_host']:.2f} % of a core | {r['ingest']:.0f} | {r['series']:.0f} "
              f"| {r['balance']:.2f} | {r['memory_mb']:.0f} MiB | {r['bytes_per_series']:.0f} "
              f"| {r['store_series']:.0f} | {r['store_mb']:.0f} MiB | {r['store_bytes_per_series']:.0f} |",
              flush=True)


if __name__ == "__main__":
    main()
