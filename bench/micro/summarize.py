#!/usr/bin/env python3
"""Markdown summary of a micro-benchmark JSON file: the fastest of the
repetitions of each benchmark, then the ratios the goals are about."""
import json
import sys
from collections import OrderedDict

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.1f ns" % ns


def fmt_rate(run):
    if "bytes_per_second" in run:
        return "%.0f MiB/s" % (run["bytes_per_second"] / 2**20)
    if "items_per_second" in run:
        return "%.2f M/s" % (run["items_per_second"] / 1e6)
    return ""


def main(path):
    with open(path) as f:
        data = json.load(f)
    best = OrderedDict()
    for run in data["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        scale = UNIT_NS[run.get("time_unit", "ns")]
        run = dict(run, cpu_ns=run["cpu_time"] * scale, real_ns=run["real_time"] * scale)
        name = run["run_name"]
        if name not in best or run["cpu_ns"] < best[name]["cpu_ns"]:
            best[name] = run
    context = data.get("context", {})
    print("Host: %s CPUs at %s MHz, load average %s; fastest of %s repetitions.\n" % (
        context.get("num_cpus"), context.get("mhz_per_cpu"),
        ", ".join("%.1f" % x for x in context.get("load_avg", [])),
        max((r.get("repetitions", 1) for r in best.values()), default=1)))
    print("| Benchmark | CPU time | Real time | Rate |")
    print("|---|---:|---:|---:|")
    for name, run in best.items():
        print("| `%s` | %s | %s | %s |" % (name, fmt_time(run["cpu_ns"]),
                                          fmt_time(run["real_ns"]), fmt_rate(run)))

    def cpu(name):
        return best[name]["cpu_ns"] if name in best else None

    print("\n| Goal | Figure |")
    print("|---|---:|")
    for size in (64, 4096, 1048576):
        own = cpu("BM_Md5/kestorin/%d" % size)
        for ref in ("openssl_md5", "openssl_evp"):
            other = cpu("BM_Md5/%s/%d" % (ref, size))
            if own and other:
                print("| MD5 throughput / OpenSSL %s, %d B | %.2f |" % (ref, size, other / own))
    for bench, suffix in (("BM_EmuHookMiss", "/real_time/threads:1"),
                          ("BM_EntryIndexMiss", "")):
        for names in (65536, 64):
            small = cpu("%s/entries:10/names:%d%s" % (bench, names, suffix))
            large = cpu("%s/entries:50000/names:%d%s" % (bench, names, suffix))
            if small and large:
                print("| %s, %d names: 50,000 entries / 10 entries | %.2f |" % (
                    bench, names, large / small))
    ordinary = cpu("BM_EntryIndexBuild/names:50000/colliding:0")
    colliding = cpu("BM_EntryIndexBuild/names:50000/colliding:1")
    if ordinary and colliding:
        print("| Index of 50,000 names sharing an unkeyed hash / ordinary names | %.2f |" % (
            colliding / ordinary))
    plain = cpu("BM_JarOpen/fakes:0")
    for fakes, what in ((1, "wrong counts"), (2, "each after its own directory")):
        crafted = cpu("BM_JarOpen/fakes:%d" % fakes)
        if plain and crafted:
            print("| Open with 2,978 end records in the comment (%s) / plain jar | %.2f |" % (
                what, crafted / plain))


if __name__ == "__main__":
    main(sys.argv[1])
