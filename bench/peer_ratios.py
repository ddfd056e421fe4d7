#!/usr/bin/env python3
"""Ours / peer time ratios from one Google Benchmark run of several repetitions.

  usage: bench/peer_ratios.py [--cpu] BENCH_BINARY OURS_REGEX PEER_REGEX [REPETITIONS] [MIN_TIME]

Runs the binary once with every benchmark matching either pattern, repetitions
interleaved at random so that both sides see the same load. Benchmarks are paired by
their arguments (the part of the name after the first '/'); each repetition of ours is
divided by the same repetition of the peer. Prints per pair the median ratio with its
min-max, and the two median times. Wall-clock times by default; --cpu compares CPU
time instead (the calling thread's, or the whole process's for benchmarks registered
with MeasureProcessCPUTime), steadier on a shared machine.
"""
import json
import re
import statistics
import subprocess
import sys


def main():
    args = sys.argv[1:]
    field = "real_time"
    if args and args[0] == "--cpu":
        field = "cpu_time"
        args = args[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    binary, ours, peer = args[:3]
    reps = args[3] if len(args) > 3 else "9"
    min_time = args[4] if len(args) > 4 else "0.5"
    out = subprocess.run(
        [binary, f"--benchmark_filter=({ours})|({peer})", f"--benchmark_repetitions={reps}",
         "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
    times = {}  # (side, args) -> {repetition: time}
    for r in runs:
        name = r["run_name"]
        side = "ours" if re.search(ours, name) else "peer"
        args = name.split("/", 1)[1] if "/" in name else ""
        args = re.sub(r"(/real_time|/process_time)+$", "", args)
        times.setdefault((side, args), {})[r["repetition_index"]] = r[field]
    for (side, args), ours_t in sorted(times.items()):
        if side != "ours" or ("peer", args) not in times:
            continue
        peer_t = times[("peer", args)]
        ratios = [ours_t[i] / peer_t[i] for i in ours_t if i in peer_t]
        print(f"{args:>24}: ours/peer {statistics.median(ratios):.3f} "
              f"({min(ratios):.3f}-{max(ratios):.3f}), ours {statistics.median(ours_t.values()):.2f} ms, "
              f"peer {statistics.median(peer_t.values()):.2f} ms, n={len(ratios)}")


if __name__ == "__main__":
    main()
