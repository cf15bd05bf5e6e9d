#!/usr/bin/env python3
"""Turns the result lines of bench/run.sh into results.md and chart.svg.

    python3 bench/report.py DIR      (reads DIR/raw/, writes DIR/results.md, DIR/chart.svg)

Every figure is the median of the repetitions with its range; every ratio
compares relayhub with the anchor of the same kind measured in the same run:
the ratio of the two medians, with the range of the ratios of the single
repetitions (each pair measured one right after the other).
"""
import math
import os
import statistics
import sys
from collections import defaultdict

KINDS = ["raw", "tls", "ws", "wss"]
ANCHOR_NAME = {"raw": "ncat --broker", "tls": "ncat --broker --ssl", "ws": "Node ws", "wss": "Node ws (TLS)"}
SCENARIO_TITLE = {"fanout": "Fan-out", "all": "All-to-all", "latency": "Latency",
                  "fanout_co": "Fan-out, senders' writes coalesced (16 KiB)",
                  "all_co": "All-to-all, senders' writes coalesced (16 KiB)"}


def read_lines(path):
    runs = []
    if not os.path.exists(path):
        return runs
    with open(path) as f:
        for line in f:
            if not line.startswith("relaybench "):
                continue
            rec = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
            runs.append(rec)
    return runs


def read_kv(path):
    out = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    out[k] = v
    return out


def num(rec, key):
    try:
        v = float(rec.get(key, "nan"))
    except ValueError:
        return math.nan
    return v


def med(values):
    v = [x for x in values if not math.isnan(x)]
    return statistics.median(v) if v else math.nan


def rng(values):
    v = [x for x in values if not math.isnan(x)]
    return (min(v), max(v)) if v else (math.nan, math.nan)


def si(v):
    if math.isnan(v):
        return "–"
    if v >= 10e6:
        return f"{v/1e6:.0f}M"
    if v >= 1e6:
        return f"{v/1e6:.1f}M"
    if v >= 10e3:
        return f"{v/1e3:.0f}k"
    if v >= 1e3:
        return f"{v/1e3:.1f}k"
    return f"{v:.0f}"


def fig(values, fmt=si):
    m = med(values)
    lo, hi = rng(values)
    if math.isnan(m):
        return "–"
    if len([x for x in values if not math.isnan(x)]) < 2:
        return fmt(m)
    return f"{fmt(m)} [{fmt(lo)}–{fmt(hi)}]"


def ratio_text(r, lo, hi):
    if math.isnan(r):
        return "–"
    if math.isnan(lo) or lo == hi:
        return f"{r:.2f}×"
    return f"{r:.2f}× ({lo:.2f}–{hi:.2f})"


class Data:
    def __init__(self, runs):
        # (scenario, kind, n, size, label) -> {rep: record}
        self.cells = defaultdict(dict)
        self.loopback = []
        self.bad = []
        for r in runs:
            if r.get("label") == "loopback":
                self.loopback.append(num(r, "mb_s"))
                continue
            if r.get("status") != "ok":
                self.bad.append(r)
            key = (r["scenario"], r["kind"], int(r["n"]), int(r["size"]), r["label"])
            self.cells[key][r.get("rep", "1")] = r

    def keys(self, scenario):
        ks = {(k[1], k[2], k[3]) for k in self.cells if k[0] == scenario}
        return sorted(ks, key=lambda k: (KINDS.index(k[0]) if k[0] in KINDS else 9, k[1], k[2]))

    def values(self, scenario, kind, n, size, label, metric, ok_only=True):
        recs = self.cells.get((scenario, kind, n, size, label), {})
        return {rep: num(r, metric) for rep, r in recs.items() if not ok_only or r.get("status") == "ok"}

    def compare(self, scenario, kind, n, size, metric, label="relayhub"):
        """Medians of relayhub (or the build named by label) and anchor, ratio of
        medians, range of per-repetition ratios."""
        ours = self.values(scenario, kind, n, size, label, metric)
        anch = self.values(scenario, kind, n, size, "anchor", metric)
        mo, ma = med(list(ours.values())), med(list(anch.values()))
        r = mo / ma if ma and not math.isnan(ma) and not math.isnan(mo) else math.nan
        per = [ours[k] / anch[k] for k in ours if k in anch and anch[k] and not math.isnan(anch[k])]
        lo, hi = rng(per)
        return ours, anch, r, lo, hi


WIDE = "relayhub_wide"  # the label of the build with the larger packet_length_r


def has_wide(d, scenario):
    return any(k[0] == scenario and k[4] == WIDE for k in d.cells)


def throughput_table(d, scenario, out, wide_r="?"):
    out.append(f"### {SCENARIO_TITLE[scenario]}: messages/s per receiver\n")
    out.append("Hub CPU is the hub's user + system time per delivered message (µs): steadier than messages/s "
               "on a shared machine; below 1× relayhub spends less.\n")
    wide = has_wide(d, scenario)
    head = "| kind | N | S (bytes) | relayhub | anchor | anchor | relayhub ÷ anchor | "
    rule = "|---|---:|---:|---:|---:|---|---:|"
    if wide:
        head += f"relayhub, R = {wide_r} | that ÷ anchor | "
        rule += "---:|---:|"
    head += "hub CPU µs/msg: relayhub | anchor | ratio |"
    rule += "---:|---:|---:|"
    if wide:
        head += f" hub CPU µs/msg, R = {wide_r} |"
        rule += "---:|"
    out.append(head)
    out.append(rule)
    us = lambda v: "–" if math.isnan(v) else f"{v:.2f}"
    for kind, n, size in d.keys(scenario):
        ours, anch, r, lo, hi = d.compare(scenario, kind, n, size, "msg_s")
        co, ca, cr, clo, chi = d.compare(scenario, kind, n, size, "hub_cpu_us_per_msg")
        row = (f"| {kind} | {n} | {size} | {fig(list(ours.values()))} | {fig(list(anch.values()))} | "
               f"{ANCHOR_NAME.get(kind, '?')} | {ratio_text(r, lo, hi)} | ")
        if wide:
            wo, _, wr, wlo, whi = d.compare(scenario, kind, n, size, "msg_s", WIDE)
            row += f"{fig(list(wo.values()))} | {ratio_text(wr, wlo, whi)} | "
        row += f"{fig(list(co.values()), us)} | {fig(list(ca.values()), us)} | {ratio_text(cr, clo, chi)} |"
        if wide:
            wc = d.values(scenario, kind, n, size, WIDE, "hub_cpu_us_per_msg")
            row += f" {fig(list(wc.values()), us)} |"
        out.append(row)
    out.append("")


def latency_table(d, out, wide_r="?"):
    out.append("### Latency to the last receiver (µs), one message at a time\n")
    out.append("Ratios are relayhub ÷ anchor: below 1× relayhub is faster.\n")
    wide = has_wide(d, "latency")
    head = "| kind | N | S (bytes) | relayhub p50 | anchor p50 | ratio p50 | relayhub p99 | anchor p99 | ratio p99 |"
    rule = "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    if wide:
        head += f" R = {wide_r}: p50 | ratio p50 | p99 | ratio p99 |"
        rule += "---:|---:|---:|---:|"
    out.append(head)
    out.append(rule)
    us = lambda v: "–" if math.isnan(v) else f"{v:.0f}"
    for kind, n, size in d.keys("latency"):
        o50, a50, r50, l50, h50 = d.compare("latency", kind, n, size, "p50_us")
        o99, a99, r99, l99, h99 = d.compare("latency", kind, n, size, "p99_us")
        row = (f"| {kind} | {n} | {size} | {fig(list(o50.values()), us)} | {fig(list(a50.values()), us)} | "
               f"{ratio_text(r50, l50, h50)} | {fig(list(o99.values()), us)} | {fig(list(a99.values()), us)} | "
               f"{ratio_text(r99, l99, h99)} |")
        if wide:
            w50, _, wr50, wl50, wh50 = d.compare("latency", kind, n, size, "p50_us", WIDE)
            w99, _, wr99, wl99, wh99 = d.compare("latency", kind, n, size, "p99_us", WIDE)
            row += (f" {fig(list(w50.values()), us)} | {ratio_text(wr50, wl50, wh50)} | "
                    f"{fig(list(w99.values()), us)} | {ratio_text(wr99, wl99, wh99)} |")
        out.append(row)
    out.append("")


def buffer_note(machine, out):
    """What the larger receive/send buffer costs: three buffers of R bytes per
    slot, 32 slots, and the largest masked WebSocket frame it admits (R − 9
    bytes up to R = 65544)."""
    try:
        wide = int(machine.get("packet_length_r_wide", ""))
    except ValueError:
        return
    base = 4096
    slots = 32
    cost = lambda r: 3 * r * slots / 1024
    frame = lambda r: r - 9 if r <= 65544 else r - 15
    out.append(f"relayhub_wide is the same source built with packet_length_r = {wide} (R; built-in {base}). "
               f"Each slot holds three buffers of R bytes (one receive, two send), so the {slots} slots hold "
               f"{cost(wide):.0f} KiB instead of {cost(base):.0f} KiB, allocated once at start; the largest "
               f"WebSocket message a browser (masked frame) may send grows from {frame(base)} to {frame(wide)} "
               "bytes, and every receive and send carries up to R bytes.")
    out.append("")


def memory_table(d, runs, out):
    out.append("### Hub resident memory and CPU\n")
    out.append("Each hub process ran through the whole benchmark; VmHWM is its peak resident size over "
               "the run, VmRSS its resident size at the end of each phase (range over all phases with "
               "the most peers). CPU is the hub's share of one core during the phases (median of all phases of "
               "that hub).\n")
    nmax = max((int(r["n"]) for r in runs if r.get("label") in ("relayhub", "anchor", WIDE)), default=0)
    out.append(f"| hub | kinds | VmRSS, N = {nmax} phases (MB) | VmHWM at the end (MB) | hub CPU % (median) |")
    out.append("|---|---|---:|---:|---:|")
    by_hub = defaultdict(list)
    for r in runs:
        if r.get("label") in ("relayhub", "anchor", WIDE):
            by_hub[r.get("hub", r["label"])].append(r)
    for hub in sorted(by_hub):
        recs = by_hub[hub]
        kinds = sorted({r["kind"] for r in recs}, key=lambda k: KINDS.index(k) if k in KINDS else 9)
        rss32 = [num(r, "hub_rss_kb") / 1024 for r in recs if int(r["n"]) == nmax]
        hwm = max((num(r, "hub_hwm_kb") for r in recs), default=math.nan) / 1024
        cpu = med([num(r, "hub_cpu_pct") for r in recs])
        lo, hi = rng(rss32)
        rss_txt = "–" if math.isnan(lo) else f"{lo:.1f}–{hi:.1f}"
        out.append(f"| {hub} | {', '.join(kinds)} | {rss_txt} | {hwm:.1f} | {cpu:.0f} |")
    out.append("")


def failures(d, events, out):
    out.append("### Runs with errors\n")
    lines = []
    for r in d.bad:
        lines.append(f"- {r['label']} {r['kind']} {r['scenario']} n={r['n']} size={r['size']} rep={r.get('rep')}: "
                     f"status={r['status']} lost={r.get('lost')} dup={r.get('dup')} reordered={r.get('reordered')} "
                     f"corrupt={r.get('corrupt')}")
    for e in events:
        lines.append(f"- {e}")
    out.extend(lines or ["None: every phase delivered every message, in order and intact."])
    out.append("")


# ---------------------------------------------------------------------------
# Chart: relayhub against its anchor, one bar per cell, log scale.
# ---------------------------------------------------------------------------
SIZE_COLOURS = ["#4c78a8", "#f58518", "#54a24b", "#b279a2"]


def chart(d, path):
    panels = [("fanout", "msg_s", False, "Fan-out messages/s: relayhub ÷ anchor"),
              ("all", "msg_s", False, "All-to-all messages/s: relayhub ÷ anchor"),
              ("latency", "p50_us", True, "Latency p50: anchor ÷ relayhub"),
              ("latency", "p99_us", True, "Latency p99: anchor ÷ relayhub")]
    sizes = sorted({k[3] for k in d.cells})
    peers = sorted({k[2] for k in d.cells})
    kinds = [k for k in KINDS if any(c[1] == k for c in d.cells)]
    left, right, gap_n, gap_k = 60, 20, 8, 26
    width = 960
    kind_w = (width - left - right - (len(kinds) - 1) * gap_k) / max(len(kinds), 1)
    group_w = (kind_w - (len(peers) - 1) * gap_n) / max(len(peers), 1)
    bar_w = min(18.0, group_w / max(len(sizes), 1))
    ph, top_pad, bottom_pad = 170, 30, 46
    lo_exp, hi_exp = -3, 3  # 1/8 .. 8
    height = len(panels) * (ph + top_pad + bottom_pad) + 40
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>']

    def y_of(ratio, y0):
        e = max(lo_exp, min(hi_exp, math.log2(ratio)))
        return y0 + ph * (hi_exp - e) / (hi_exp - lo_exp)

    y = 10
    for scenario, metric, invert, title in panels:
        y0 = y + top_pad
        svg.append(f'<text x="{left}" y="{y + 18}" font-size="13" font-weight="bold">{title}</text>')
        for e in range(lo_exp, hi_exp + 1):
            yy = y_of(2 ** e, y0)
            label = f"{2 ** e:g}×" if e >= 0 else f"1/{2 ** -e}×"
            svg.append(f'<line x1="{left}" x2="{width - right}" y1="{yy:.1f}" y2="{yy:.1f}" '
                       f'stroke="{"#333" if e == 0 else "#ddd"}" stroke-width="{1.2 if e == 0 else 0.6}"/>')
            svg.append(f'<text x="{left - 6}" y="{yy + 4:.1f}" text-anchor="end">{label}</text>')
        y15 = y_of(1.5, y0)
        svg.append(f'<line x1="{left}" x2="{width - right}" y1="{y15:.1f}" y2="{y15:.1f}" stroke="#2a2" '
                   f'stroke-dasharray="4 3"/>')
        svg.append(f'<text x="{width - right}" y="{y15 - 3:.1f}" text-anchor="end" fill="#2a2">1.5×</text>')
        x = left
        for kind in kinds:
            for ni, n in enumerate(peers):
                gx = x + ni * (group_w + gap_n)
                bars_x = gx + (group_w - bar_w * len(sizes)) / 2
                for si_, size in enumerate(sizes):
                    _, _, r, lo, hi = d.compare(scenario, kind, n, size, metric)
                    if math.isnan(r) or r <= 0:
                        continue
                    if invert:
                        r, lo, hi = 1 / r, (1 / hi if hi else math.nan), (1 / lo if lo else math.nan)
                    bx = bars_x + si_ * bar_w
                    y1, yr = y_of(1, y0), y_of(r, y0)
                    top, h = min(y1, yr), abs(y1 - yr)
                    svg.append(f'<rect x="{bx + 1:.1f}" y="{top:.1f}" width="{bar_w - 2:.1f}" height="{max(h, 1):.1f}" '
                               f'fill="{SIZE_COLOURS[si_ % len(SIZE_COLOURS)]}">'
                               f'<title>{kind} N={n} S={size}: {r:.2f}×</title></rect>')
                    if not math.isnan(lo) and not math.isnan(hi) and lo != hi:
                        cx = bx + bar_w / 2
                        svg.append(f'<line x1="{cx:.1f}" x2="{cx:.1f}" y1="{y_of(lo, y0):.1f}" y2="{y_of(hi, y0):.1f}" '
                                   f'stroke="#222" stroke-width="1"/>')
                svg.append(f'<text x="{gx + group_w / 2:.1f}" y="{y0 + ph + 13}" text-anchor="middle" '
                           f'font-size="9">N={n}</text>')
            svg.append(f'<text x="{x + kind_w / 2:.1f}" y="{y0 + ph + 28}" text-anchor="middle">'
                       f'<tspan font-weight="bold">{kind.upper()}</tspan> vs {ANCHOR_NAME.get(kind, "?")}</text>')
            x += kind_w + gap_k
        y = y0 + ph + bottom_pad
    lx = left
    for si_, size in enumerate(sizes):
        svg.append(f'<rect x="{lx}" y="{y}" width="10" height="10" fill="{SIZE_COLOURS[si_ % len(SIZE_COLOURS)]}"/>')
        svg.append(f'<text x="{lx + 14}" y="{y + 9}">S = {size} bytes</text>')
        lx += 110
    svg.append(f'<text x="{lx + 10}" y="{y + 9}" fill="#555">above 1× relayhub is ahead; whiskers: range of the repetitions; bars end at 1/8× and 8×'
               '</text>')
    svg.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(svg) + "\n")


def summary(d, machine, path):
    """The table for the README: N = 8 and 32, S = 64 and 1024, every kind; each
    figure the median with [min–max], each ratio with its per-repetition range."""
    wide = has_wide(d, "fanout") or has_wide(d, "all")
    r_wide = machine.get("packet_length_r_wide", "?")
    out = ["| kind (anchor) | N | S | fan-out msg/s: relayhub / anchor (ratio) | all-to-all msg/s | "
           "latency p50 µs | latency p99 µs |" + (f" R = {r_wide}: fan-out, all-to-all ÷ anchor |" if wide else ""),
           "|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if wide else "")]
    us = lambda v: "–" if math.isnan(v) else f"{v:.0f}"
    for kind in KINDS:
        for n in (8, 32):
            for size in (64, 1024):
                cells = []
                for sc, metric, fmt in (("fanout", "msg_s", si), ("all", "msg_s", si),
                                        ("latency", "p50_us", us), ("latency", "p99_us", us)):
                    o, a, r, lo, hi = d.compare(sc, kind, n, size, metric)
                    if not o and not a:
                        cells.append("–")
                        continue
                    cells.append(f"{fig(list(o.values()), fmt)} / {fig(list(a.values()), fmt)}: "
                                 f"{ratio_text(r, lo, hi)}")
                if all(c == "–" for c in cells):
                    continue
                if wide:
                    w = [d.compare(sc, kind, n, size, "msg_s", WIDE) for sc in ("fanout", "all")]
                    cells.append(", ".join(ratio_text(r, lo, hi) for _, _, r, lo, hi in w))
                out.append(f"| {kind} ({ANCHOR_NAME[kind]}) | {n} | {size} | " + " | ".join(cells) + " |")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "results")
    raw = os.path.join(outdir, "raw")
    runs = read_lines(os.path.join(raw, "runs.txt"))
    machine = read_kv(os.path.join(raw, "machine.txt"))
    events = []
    ev_path = os.path.join(raw, "events.txt")
    if os.path.exists(ev_path):
        with open(ev_path) as f:
            events = [l.strip() for l in f if l.strip() and not l.startswith("end_rss")]
    d = Data(runs)

    out = ["# Benchmark results", ""]
    out.append(f"Measured {machine.get('date', '?')} on {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores, "
               f"{machine.get('memory_gib', '?')} GiB, {machine.get('os', '?')} (kernel {machine.get('kernel', '?')}); "
               f"{machine.get('compiler', '?')}, {machine.get('openssl', '?')}, {machine.get('ncat', '?')}, "
               f"Node {machine.get('node', '?')} with ws {machine.get('ws', '?')}. "
               f"Command: `{machine.get('command', 'bench/run.sh')}`, {machine.get('reps', '?')} repetitions, "
               f"{machine.get('seconds', '?')} s.")
    out.append("")
    out.append("Figures are medians with [min–max] over the repetitions; the load generator (relaybench) shares "
               "the cores with the hub. Ratios compare relayhub with the anchor of the same kind measured in the "
               "same run: the ratio of the medians, with the range of the per-repetition ratios in parentheses. "
               "Raw and TLS throughput counts received bytes ÷ S; WS and WSS count frames. relayhub runs with its "
               "built-in settings; for S = 16384 it is built with packet_length_r = "
               f"{machine.get('packet_length_r_big', '?')} (the built-in 4096 cannot carry such a message whole).")
    out.append("")
    if d.loopback:
        lo, hi = rng(d.loopback)
        out.append(f"Loopback reference, one TCP stream in 16 KiB writes: {med(d.loopback) / 1000:.2f} GB/s "
                   f"[{lo / 1000:.2f}–{hi / 1000:.2f}].")
        out.append("")
    out.append("![relayhub against the anchors](chart.svg)")
    out.append("")
    buffer_note(machine, out)
    wide_r = machine.get("packet_length_r_wide", "?")
    throughput_table(d, "fanout", out, wide_r)
    throughput_table(d, "all", out, wide_r)
    for sc in ("fanout_co", "all_co"):
        if d.keys(sc):
            throughput_table(d, sc, out, wide_r)
    latency_table(d, out, wide_r)
    memory_table(d, runs, out)
    failures(d, events, out)
    with open(os.path.join(outdir, "results.md"), "w") as f:
        f.write("\n".join(out))
    chart(d, os.path.join(outdir, "chart.svg"))
    summary(d, machine, os.path.join(outdir, "summary.md"))


if __name__ == "__main__":
    main()
