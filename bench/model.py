#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# model.py: the cost of a tolbrike-cluster sort at scale, from the run
# account of a measured job. It reads the account lines (TOLBRIKE_REPORT)
# of one or more runs, takes each rank's rate in each phase, and prints
# what a sort of 1 TB and of 100 TB would take on 10, 100 and 1000 nodes,
# phase by phase, with the resource that bounds each. doc/cost-model.md
# gives the model's assumptions and formulas; the names below follow it.
#
# usage: bench/model.py [OPTIONS] [ACCOUNT...]   (standard input without one)
#
# A node of the model runs --ranks-per-node ranks (by default as many as the
# measured job had, so that a node is the measuring machine) on --cores
# threads in all (by default the measured job's), with the network, disks
# and memory the options give.
import argparse
import json
import math
import statistics
import sys

# The program's own numbers that the model follows (src/tuning.h,
# src/tolbrike/design.h): the bytes of the position each record carries,
# the samples a rank takes and the most rank 0 holds, the bytes a rank
# sends in a round of the exchange, and the fan-in of a merge.
TAG_BYTES = 8
SAMPLES_A_RANK = 16384
SAMPLE_BYTES = 256 << 20
MOST_SENT = 16 << 20
MOST_RECEIVED = 256 << 20
LEAST_SENT = 1 << 20
MAX_FAN_IN = 16

# The sizes and node counts of the table.
SIZES = [(1e12, "1 TB"), (100e12, "100 TB")]
NODES = [10, 100, 1000]
GB = 1e9

# The published rates per node that the table is set beside (GB/s).
PUBLISHED = "best GraySort entries about 2 GB/s a node; Hadoop-, Spark- and Ray-based ones 0.3 to 0.5"


class Failure(Exception):
    """A reason the model cannot be made, told on standard error."""


def read_accounts(streams):
    """The accounts of successful tolbrike-cluster jobs that carry their
    ranks' shares, from every line of STREAMS that holds one."""
    jobs = []
    for name, stream in streams:
        for number, line in enumerate(stream, 1):
            line = line.strip()
            if not line:
                continue
            try:
                account = json.loads(line)
            except ValueError:
                raise Failure(f"{name}:{number}: not a JSON line")
            if account.get("program") != "tolbrike-cluster":
                continue
            if account.get("status") != 0 or not account.get("ranks"):
                print(f"model.py: {name}:{number}: left out: status {account.get('status')}, "
                      f"{'no ranks' if not account.get('ranks') else 'not sorted'}", file=sys.stderr)
                continue
            jobs.append(account)
    if not jobs:
        raise Failure("no account of a tolbrike-cluster job that sorted (status 0, with ranks)")
    return jobs


def median_rate(pairs):
    """The median of bytes / seconds over the pairs whose time was measured
    (the account gives milliseconds: a phase shorter shows as 0)."""
    rates = [b / s for b, s in pairs if s > 0 and b > 0]
    if not rates:
        return None
    return statistics.median(rates)


def measure(jobs):
    """The measured per-rank rates of each phase, bytes of records per
    second, medians over every rank of every run."""
    length = jobs[0]["record_length"]
    if any(j["record_length"] != length for j in jobs):
        raise Failure("the accounts are of different record lengths")
    reads, exchanges, sorts, writes, samples = [], [], [], [], []
    ranks, threads = [], []
    for job in jobs:
        ranks.append(len(job["ranks"]))
        threads.append(sum(r["threads"] for r in job["ranks"]))
        for r in job["ranks"]:
            sec = r["seconds"]
            share = r["records_read"] * length
            got = r["bytes_received"]
            reads.append((share, sec["read"]))
            exchanges.append((got, sec["exchange"]))
            sorts.append((got / max(1, r["threads"]), sec["sort"]))
            writes.append((got, sec["write"]))
            samples.append(sec["sample"])
    m = {
        "length": length,
        "ranks": statistics.median_low(ranks),
        "threads": statistics.median_low(threads),
        "read": median_rate(reads),
        "exchange": median_rate(exchanges),
        "sort_thread": median_rate(sorts),
        "write": median_rate(writes),
        "sample_seconds": statistics.median(samples),
        "bytes": statistics.median(j["bytes"] for j in jobs),
        "runs": len(jobs),
    }
    for phase in ("read", "exchange", "sort_thread", "write"):
        if m[phase] is None:
            raise Failure(f"the {phase.replace('_thread', '')} phase took no measurable time: "
                          "measure a larger input")
    return m


def samples_total(ranks, length):
    """Samples of all ranks together, as choose_splitters takes them."""
    per_rank = max(1, min(SAMPLES_A_RANK, SAMPLE_BYTES // (length + TAG_BYTES) // ranks))
    return per_rank * ranks, per_rank


def cell(m, o, size, nodes):
    """One cell of the table: each phase's time (the slowest of its
    resources) and that resource, for SIZE bytes on NODES nodes."""
    k = o.ranks_per_node
    ranks = nodes * k
    tagged = (m["length"] + TAG_BYTES) / m["length"]
    s = size / nodes                        # record bytes a node reads, sorts and writes
    s_tag = s * tagged                      # the same with the positions: what it exchanges and keeps
    fs = min(o.disk, o.fs_total / nodes if o.fs_total else math.inf) * GB
    fs_name = "file system" if o.fs_total and o.fs_total / nodes < o.disk else "disk"
    net = min(o.nic, o.bisection / nodes if o.bisection else math.inf) * GB
    net_name = "bisection" if o.bisection and o.bisection / nodes < o.nic else "network"
    local = o.local_disk * GB
    plan = o.mem * GB / 2                   # the plans of a node's ranks: half its memory
    runs = math.ceil(s_tag / plan)
    levels = math.ceil(math.log(runs, MAX_FAN_IN)) if runs > 1 else 0
    spill = levels > 0

    phases = {}
    # read: the share from the shared file system, at the program's rate.
    phases["read"] = {"cpu": s / (k * m["read"]), fs_name: s / fs}
    # sample: one random read a sample on each rank, rank 0's sort of all
    # samples (the measured time, in proportion to their number), and their
    # way to rank 0.
    total, per_rank = samples_total(ranks, m["length"])
    measured_total, _ = samples_total(m["ranks"], m["length"])
    sample = {"cpu": m["sample_seconds"] * total / measured_total,
              "seeks": per_rank * o.seek_ms / 1000,
              "network": total * (m["length"] + TAG_BYTES) / (o.nic * GB)}
    # exchange: the program's own work, the bytes that leave the node, the
    # messages of the rounds (a count and a chunk to every other rank), and
    # with a spill the received file at the local disk's rate.
    chunk = min(max(MOST_RECEIVED // ranks, LEAST_SENT), MOST_SENT)
    rounds = math.ceil(s_tag / k / chunk)
    phases["exchange"] = {"cpu": s / (k * m["exchange"]),
                          net_name: s_tag * (nodes - 1) / nodes / net,
                          "messages": rounds * 2 * (ranks - 1) * o.message_us / 1e6}
    if spill:
        phases["exchange"]["local disk"] = s_tag / local
    # sort: the measured rate a thread on every core; a share beyond the
    # plan is written as runs and merged, a read and a write of it from the
    # local disk for the passes and for each level of merges.
    phases["sort"] = {"cpu": s / (o.cores * m["sort_thread"])}
    if spill:
        phases["sort"]["memory"] = (1 + levels) * 2 * s_tag / local
    # write: the sorted records into the result on the shared file system
    # (and with a spill the last run read back from the local disk). A job
    # measured with its target on a disk has the flush in its rate: measure
    # with the target in memory (/dev/shm) for the program's own.
    phases["write"] = {"cpu": s / (k * m["write"]), fs_name: s / fs}
    if spill:
        phases["write"]["local disk"] = s_tag / local

    # A phase takes as long as its slowest resource, the sample phase the
    # sum of its steps, which follow one another; "serial" sums every
    # resource of every phase, as if none overlapped another.
    times, serial, by_resource = {}, 0.0, {}
    for phase, costs in list(phases.items()) + [("sample", sample)]:
        resource = max(costs, key=costs.get)
        times[phase] = sum(costs.values()) if phase == "sample" else costs[resource]
        serial += sum(costs.values())
        by_resource[resource] = by_resource.get(resource, 0.0) + times[phase]
    total_time = sum(times.values())
    bound = max(by_resource, key=by_resource.get)
    return {
        "times": times,
        "total": total_time,
        "serial": serial,
        "per_node": size / nodes / total_time / GB,
        "bound": bound,
        "bound_share": by_resource[bound] / total_time,
        "space": 3 * s_tag / GB,
        "levels": levels,
    }


def seconds(t):
    if t < 10:
        return f"{t:.2f}"
    if t < 1000:
        return f"{t:.1f}"
    return f"{t:.0f}"


def print_measured(m, o):
    print(f"Measured: {m['runs']} run(s) of {m['bytes'] / GB:.3g} GB, {m['length']}-byte records, "
          f"{m['ranks']} ranks, {m['threads']} threads in all.")
    print(f"Per rank: read {m['read'] / GB:.3f} GB/s, sample {m['sample_seconds']:.3f} s, "
          f"exchange {m['exchange'] / GB:.3f} GB/s, sort {m['sort_thread'] / GB:.3f} GB/s a thread, "
          f"write {m['write'] / GB:.3f} GB/s.")
    print(f"A node: {o.ranks_per_node} ranks, {o.cores} threads, {o.mem:g} GB memory, "
          f"NIC {o.nic:g} GB/s, bisection {f'{o.bisection:g} GB/s' if o.bisection else 'full'}, "
          f"disk {o.disk:g} GB/s, file system {f'{o.fs_total:g} GB/s' if o.fs_total else 'unbounded'} "
          f"in all, local disk {o.local_disk:g} GB/s, {o.seek_ms:g} ms a random read, "
          f"{o.message_us:g} us a message.")


COLUMNS = ["size", "nodes", "read", "sample", "exchange", "sort", "write", "total s", "serial s",
           "GB/s/node", "bound", "spill", "-M GB/node"]


def rows(m, o):
    for size, size_name in SIZES:
        for nodes in NODES:
            c = cell(m, o, size, nodes)
            t = c["times"]
            phases = [seconds(t[p]) for p in ("read", "sample", "exchange", "sort", "write")]
            yield [size_name, str(nodes)] + phases + [
                seconds(c["total"]), seconds(c["serial"]), f"{c['per_node']:.2f}",
                f"{c['bound']} {100 * c['bound_share']:.0f}%",
                f"{c['levels']} merge level{'s' if c['levels'] != 1 else ''}" if c["levels"] else "no",
                f"{c['space']:.0f}"]


def print_table(m, o):
    table = [COLUMNS] + list(rows(m, o))
    if o.markdown:
        print("| " + " | ".join(COLUMNS) + " |")
        print("|" + "---|" * len(COLUMNS))
        for row in table[1:]:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(row[i]) for row in table) for i in range(len(COLUMNS))]
        for row in table:
            print("  ".join(v.ljust(w) if i in (0, 10, 11) else v.rjust(w)
                            for i, (v, w) in enumerate(zip(row, widths))).rstrip())
    print(f"Published, for comparison: {PUBLISHED}.")


def options(argv):
    p = argparse.ArgumentParser(
        prog="model.py", description="The cost of a tolbrike-cluster sort of 1 TB and 100 TB on 10, 100 "
        "and 1000 nodes, from the run accounts (TOLBRIKE_REPORT) of a measured job.")
    p.add_argument("accounts", nargs="*", metavar="ACCOUNT",
                   help="files of account lines (default: standard input)")
    p.add_argument("--nic", metavar="GBPS", type=float, default=12.5,
                   help="network bandwidth a node, GB/s (default 12.5: 100 Gb/s)")
    p.add_argument("--bisection", metavar="GBPS", type=float, default=0,
                   help="the network's all-to-all bandwidth in all, GB/s (default: full, nodes x NIC)")
    p.add_argument("--disk", metavar="GBPS", type=float, default=2.0,
                   help="shared file system rate a node, read or write, GB/s (default 2)")
    p.add_argument("--fs-total", metavar="GBPS", type=float, default=0,
                   help="the shared file system's rate in all, GB/s (default: unbounded)")
    p.add_argument("--local-disk", metavar="GBPS", type=float, default=0,
                   help="the local disk of -M, GB/s (default: the same as --disk)")
    p.add_argument("--mem", metavar="GB", type=float, default=256, help="memory a node, GB (default 256)")
    p.add_argument("--ranks-per-node", metavar="N", type=int, default=0,
                   help="ranks a node (default: the measured job's ranks)")
    p.add_argument("--cores", metavar="N", type=int, default=0,
                   help="sort threads a node in all (default: the measured job's threads)")
    p.add_argument("--seek-ms", metavar="MS", type=float, default=1.0,
                   help="a random read of one record on the shared file system, ms (default 1)")
    p.add_argument("--message-us", metavar="US", type=float, default=1.0,
                   help="the cost of one message of the exchange, microseconds (default 1)")
    p.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    o = p.parse_args(argv)
    for name in ("nic", "disk", "mem"):
        if getattr(o, name) <= 0:
            p.error(f"--{name} must be more than 0")
    if min(o.bisection, o.fs_total, o.local_disk, o.ranks_per_node, o.cores, o.seek_ms, o.message_us) < 0:
        p.error("no option may be negative")
    return o


def main(argv):
    o = options(argv)
    try:
        streams = [(name, open(name, encoding="utf-8")) for name in o.accounts] or [("stdin", sys.stdin)]
        m = measure(read_accounts(streams))
    except (OSError, Failure) as e:
        print(f"model.py: {e}", file=sys.stderr)
        return 1
    o.ranks_per_node = o.ranks_per_node or m["ranks"]
    o.cores = o.cores or m["threads"]
    o.local_disk = o.local_disk or o.disk
    print_measured(m, o)
    print_table(m, o)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
