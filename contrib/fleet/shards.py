#!/usr/bin/env python3
"""Which Prometheus shard scrapes which host: rendezvous hashing with bounded loads.

Each host ranks the shards by a hash of (shard, host) and goes to the best-ranked shard that
still has room for its series; room is the fleet's series divided by the shards, plus a
slack. Nothing else enters the choice: the same inventory and the same shards give the same
assignment on every run and every machine. Adding a shard moves the hosts that now rank the
new shard first (1/N of them) and those that the smaller room pushes on: a few times 1/N
(docs/scaling.md has the figures), where hashmod moves nearly every host. Plain rendezvous
hashing moves 1/N exactly but leaves the shards as uneven as the hosts' sizes make them.

A host is one unit: its exporter and its SNMP poll go to the same shard, so that the alerts
of one host are evaluated where all its series are.

  shards.py [--hosts 10000] [--shards 350] [--slack 0.1] [--seed 1] [--size SERIES]

prints the balance (largest shard's series / mean) and the share of the hosts that move when
one shard is added, for a fleet of hosts of random sizes (0 to 64 ports of 0 to 255 circuits),
or all of SERIES series.
"""
import argparse
import hashlib
import random


def score(shard, host):
    """The rank of shard for host: a 64-bit hash of both names, the same everywhere."""
    digest = hashlib.blake2b(f"{shard}\0{host}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big")


def assign(sizes, shards, slack=0.1):
    """sizes: {host: series}; shards: the shards' names. Returns {host: shard}.

    The (host, shard) pairs are taken best score first, and a host goes to the shard of its
    first pair that has room: the one stable matching when hosts and shards rank each other by
    the same score, so that a change of shards moves only the hosts whose better choices
    changed. The room of a shard is (1 + slack) times the mean, or the largest host when that
    is larger (a host is never split); a host that fits nowhere (rounding) goes to the least
    loaded shard."""
    if not shards:
        raise ValueError("no shards")
    total = sum(sizes.values())
    room = max((1 + slack) * total / len(shards), max(sizes.values(), default=0))
    load = dict.fromkeys(shards, 0)
    placed = {}
    for _, host, shard in sorted(((score(s, h), h, s) for h in sizes for s in shards), reverse=True):
        if host not in placed and load[shard] + sizes[host] <= room:
            placed[host] = shard
            load[shard] += sizes[host]
    for host in sorted((h for h in sizes if h not in placed), key=lambda h: (-sizes[h], h)):
        shard = min(shards, key=lambda s: (load[s], s))
        placed[host] = shard
        load[shard] += sizes[host]
    return placed


def balance(sizes, placed, shards):
    """The largest shard's series divided by the mean."""
    load = dict.fromkeys(shards, 0)
    for host, shard in placed.items():
        load[shard] += sizes[host]
    return max(load.values()) / (sum(load.values()) / len(shards))


def moved(before, after):
    """The share of the hosts whose shard differs."""
    return sum(before[h] != after[h] for h in before) / len(before)


def random_fleet(hosts, seed):
    rng = random.Random(seed)
    return {f"host{i}": max(1, rng.randint(0, 64) * rng.randint(0, 255)) for i in range(hosts)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hosts", type=int, default=10000)
    parser.add_argument("--shards", type=int, default=350)
    parser.add_argument("--slack", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", type=int, help="every host this many series")
    args = parser.parse_args()
    if args.hosts < 1 or args.shards < 1:
        parser.error("--hosts and --shards: at least 1")
    sizes = ({f"host{i}": args.size for i in range(args.hosts)} if args.size
             else random_fleet(args.hosts, args.seed))
    names = [f"shard{k}" for k in range(args.shards)]
    before = assign(sizes, names, args.slack)
    after = assign(sizes, names + [f"shard{args.shards}"], args.slack)
    print(f"{args.hosts} hosts on {args.shards} shards: largest / mean "
          f"{balance(sizes, before, names):.3f}; adding a shard moves "
          f"{100 * moved(before, after):.2f} % of the hosts (1/N = {100 / (args.shards + 1):.2f} %)")


if __name__ == "__main__":
    main()
