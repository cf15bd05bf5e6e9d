#!/usr/bin/env python3
"""Summary tables of the side-by-side benchmarks (sustained.sh, latency_ab.sh).

    python3 bench/side_by_side.py throughput LINES   (cells by scenario, N, S; repetitions in rep=)
    python3 bench/side_by_side.py latency LINES      (cells by kind, S; rounds in round=)
    python3 bench/side_by_side.py counts LINES       (syscalls.sh: calls per 1000 delivered, medians)

LINES holds relaybench's lines, each ending in rep=R or round=R. Every ratio
is relayhub ÷ the other hub per repetition (or round), median (range).
"""
import sys

from report import med, num, read_lines


def ok_runs(path):
    return [r for r in read_lines(path) if r.get("status") == "ok"]


def ratios(ours, them, key):
    return [num(ours[r], key) / num(them[r], key) for r in ours if r in them and num(them[r], key) > 0]


def ratio_range(rs, unit):
    return f"{med(rs):.2f}{unit} ({min(rs):.2f}–{max(rs):.2f})" if rs else "-"


def throughput(path):
    runs = {}
    for f in ok_runs(path):
        cell = (f["scenario"], int(f["n"]), int(f["size"]))
        runs.setdefault(cell, {}).setdefault(f["label"], {})[f["rep"]] = f
    others = sorted({w for c in runs.values() for w in c if w != "relayhub"})
    print("| cell | relayhub msg/s | " + " | ".join(f"{o} msg/s | ÷ {o}" for o in others) + " | µs/msg " +
          " / ".join(["relayhub"] + others) + " |")
    print("|---" * (3 + 2 * len(others)) + "|")
    for cell in sorted(runs):
        c = runs[cell]
        ours = c.get("relayhub", {})
        row = [f"{cell[0]} N={cell[1]} {cell[2]} B", f"{med(num(v, 'msg_s') for v in ours.values()):.0f}" if ours else "-"]
        cpu = [med([num(v, "hub_cpu_us_per_msg") for v in ours.values()])]
        for o in others:
            them = c.get(o, {})
            row.append(f"{med(num(v, 'msg_s') for v in them.values()):.0f}" if them else "-")
            row.append(ratio_range(ratios(ours, them, "msg_s"), "×"))
            cpu.append(med([num(v, "hub_cpu_us_per_msg") for v in them.values()]))
        row.append(" / ".join(f"{x:.2f}" for x in cpu))
        print("| " + " | ".join(row) + " |")


def latency(path):
    d = {}
    for f in ok_runs(path):
        d.setdefault((f["kind"], int(f["size"])), {}).setdefault(f["label"], {})[f["round"]] = f
    print("| cell | p50 relayhub ÷ base, median (range) | p50 medians µs | p99 medians µs |")
    print("|---|---|---|---|")
    for cell in sorted(d):
        a, b = d[cell].get("relayhub", {}), d[cell].get("base", {})
        rs = ratios(a, b, "p50_us")
        if not rs:
            continue
        p = {k: [med([num(v, k) for v in h.values()]) for h in (a, b)] for k in ("p50_us", "p99_us")}
        print(f"| {cell[0]} {cell[1]} B | {ratio_range(rs, '')} | {p['p50_us'][0]:.1f} / {p['p50_us'][1]:.1f} | "
              f"{p['p99_us'][0]:.1f} / {p['p99_us'][1]:.1f} |")


def counts(path):
    d = {}
    for f in ok_runs(path):
        d.setdefault((f["scenario"], int(f["n"]), int(f["size"])), {}).setdefault(f["label"], []).append(f)
    keys = sorted({k for c in d.values() for fs in c.values() for f in fs for k in f if k.endswith("_k")})
    print("| cell | hub | msg/s | µs/msg | " + " | ".join(k[:-2] for k in keys) + " |")
    print("|---" * (4 + len(keys)) + "|")
    for cell in sorted(d):
        for label in sorted(d[cell], key=lambda w: (w != "relayhub", w)):
            fs = d[cell][label]
            msg = [num(f, "msg_s") for f in fs]
            row = [f"{cell[0]} N={cell[1]} {cell[2]} B", label, f"{med(msg):.0f} ({min(msg):.0f}–{max(msg):.0f})",
                   f"{med(num(f, 'hub_cpu_us_per_msg') for f in fs):.2f}"]
            row += [f"{med(num(f, k) for f in fs if k in f):.3f}" if any(k in f for f in fs) else "-" for k in keys]
            print("| " + " | ".join(row) + " |")
    print("\ncalls and context switches of the hub's process per 1000 delivered messages, medians")


if __name__ == "__main__":
    {"throughput": throughput, "latency": latency, "counts": counts}[sys.argv[1]](sys.argv[2])
