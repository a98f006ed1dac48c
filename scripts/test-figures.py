#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""test-figures.py [--doc FILE] NAME=TIMES... - write the stage times of
one or more runs of scripts/test.sh into the marked section of
docs/testing.md (or FILE), one column per run.

TIMES is the build/test-logs/times.tsv a run left behind; NAME is the
column's heading, such as "2 processors" or "2 processors, one busy". The
section lies between the lines "<!-- test-figures: begin -->" and
"<!-- test-figures: end -->"; everything outside it stays as it is.
"""
import argparse
import sys

BEGIN = "<!-- test-figures: begin -->"
END = "<!-- test-figures: end -->"


def duration(s):
    s = int(s)
    return "%dm%02ds" % (s // 60, s % 60) if s >= 60 else "%ds" % s


def read_times(path):
    meta, stages = {}, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("# "):
                key, _, value = line[2:].partition("\t")
                meta[key] = value
                continue
            cols = line.split("\t")
            if cols[0] == "stage" or len(cols) != 3:
                continue
            stages.append((cols[0], int(cols[1]), cols[2]))
    return meta, stages


def section(runs):
    order = []
    for _, _, stages in runs:
        for name, _, _ in stages:
            if name != "all" and name not in order:
                order.append(name)
    out = [BEGIN, ""]
    for name, meta, _ in runs:
        out.append("- %s: %s processors, started %s" %
                   (name, meta.get("processors", "?"), meta.get("started", "?")))
    out += ["", "| stage | " + " | ".join(n for n, _, _ in runs) + " |",
            "|---|" + "---:|" * len(runs)]

    def cell(stages, stage):
        for n, secs, result in stages:
            if n == stage:
                return duration(secs) + ("" if result == "passed" else " (failed)")
        return "not run"

    for stage in order + ["all"]:
        label = "whole run" if stage == "all" else "`%s`" % stage
        out.append("| %s | %s |" % (label, " | ".join(cell(s, stage) for _, _, s in runs)))
    out += ["", END]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--doc", default="docs/testing.md")
    ap.add_argument("runs", nargs="+", metavar="NAME=TIMES")
    args = ap.parse_args()
    runs = []
    for r in args.runs:
        name, sep, path = r.partition("=")
        if not sep or not name or not path:
            ap.error("expected NAME=TIMES, got %r" % r)
        meta, stages = read_times(path)
        if not stages:
            sys.exit("test-figures: no stage times in %s" % path)
        runs.append((name, meta, stages))

    with open(args.doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        b, e = lines.index(BEGIN), lines.index(END)
    except ValueError:
        sys.exit("test-figures: %s has no %s ... %s section" % (args.doc, BEGIN, END))
    if e < b:
        sys.exit("test-figures: %s: the end mark comes before the begin mark" % args.doc)
    lines[b:e + 1] = section(runs)
    with open(args.doc, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
