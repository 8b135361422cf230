#!/usr/bin/env python3
"""Merges the tables of several runs of scripts/bench.sh into one.

    scripts/bench_spread.py run1.md run2.md run3.md > merged.md

One row per (format, shape, mode): the median figure, the spread of the
figures (lowest - highest) and the median fraction of its limit. A row a run
lacks counts only the runs that have it."""
import re
import statistics
import sys

rows = {}
order = []
for path in sys.argv[1:]:
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 6 or cells[0] in ("format", "---"):
                continue
            key = tuple(cells[:3])
            m = re.match(r"([-0-9.]+) (\S+)", cells[3])
            if not m:
                continue
            frac = re.match(r"([-0-9.]+)%", cells[5])
            if key not in rows:
                rows[key] = {"fig": [], "frac": [], "unit": m.group(2), "limit": cells[4]}
                order.append(key)
            rows[key]["fig"].append(float(m.group(1)))
            if frac:
                rows[key]["frac"].append(float(frac.group(1)))

print(f"{len(sys.argv) - 1} run(s)\n")
print("| format | shape | mode | median | spread | median fraction |")
print("| --- | --- | --- | --- | --- | --- |")
for key in order:
    r = rows[key]
    f = r["fig"]
    frac = f"{statistics.median(r['frac']):.1f}%" if r["frac"] else "-"
    print(f"| {key[0]} | {key[1]} | {key[2]} | {statistics.median(f):.1f} {r['unit']} | "
          f"{min(f):.1f} - {max(f):.1f} ({len(f)}) | {frac} |")
