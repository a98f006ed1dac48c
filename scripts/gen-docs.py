#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""gen-docs.py [--check] - rewrite the generated passages of docs/ and of
the manual's source man/api.txt from the code: the counts and lists of
exported names from the version script zk_utils/libzk-sys/libzk-sys.map,
the sysmon client's waits from its constants in sys_proc_lib.h, the
default descriptor budget from the monitor's constants in
sys_proc_task_state.h, so that no such figure is typed by hand and the
manual and the docs cannot disagree.

A passage is <!-- generated: NAME -->...<!-- end --> on one line; NAME is
one of the texts below. --check changes nothing and fails (listing the
stale files) when a passage differs from what the version script gives.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAP = ROOT / "zk_utils/libzk-sys/libzk-sys.map"
CLIENT = ROOT / "zk_utils/libzk-sys/sys_proc_lib.h"
MONITOR = ROOT / "zk_utils/libzk-sys/sys_proc_task_state.h"
DOCS = [ROOT / "docs/building.md", ROOT / "docs/testing.md",
        ROOT / "docs/sysmon-client.md", ROOT / "docs/monitor.md",
        ROOT / "docs/performance.md", ROOT / "man/api.txt"]


def nodes():
    """[(node, [names...]), ...] in the order of the version script."""
    out = []
    for line in MAP.read_text().splitlines():
        m = re.match(r"^([A-Z][A-Z0-9_.]*) *\{", line)
        if m:
            out.append((m.group(1), []))
            continue
        m = re.match(r"^\s*([a-z_][a-z0-9_]*);", line)
        if m:
            out[-1][1].append(m.group(1))
    return out


def since(node):
    major, minor = re.fullmatch(r"ZKSYS_(\d+)\.(\d+)", node).groups()
    return f"{major}.{minor}.0"


def names(ns):
    """`a`, `a` and `b`, `a`, `b` and `c`"""
    q = [f"`{n}`" for n in ns]
    return q[0] if len(q) == 1 else ", ".join(q[:-1]) + " and " + q[-1]


def node_part(node, ns, many):
    if len(ns) > many:
        return f"the {len(ns)} names of `{node}`"
    return f"{names(ns)} of `{node}`"


def client_const(name):
    m = re.search(rf"\b{name} = (\d+);", CLIENT.read_text())
    if not m:
        sys.exit(f"gen-docs: {CLIENT}: no {name}")
    return int(m.group(1))


def monitor_const(name):
    """A constant of sys_proc_task_state.h: a number, or 1 << n."""
    m = re.search(rf"\b{name} = (\d+)(?: << (\d+))?;", MONITOR.read_text())
    if not m:
        sys.exit(f"gen-docs: {MONITOR}: no {name}")
    return int(m.group(1)) << int(m.group(2) or 0)


def fd_budget(page):
    """task_fd_budget_default() on a machine with pages of @page bytes."""
    return monitor_const("TASK_FD_KERNEL_DEFAULT") // (
        page + monitor_const("TASK_FD_KERNEL_EXTRA"))


def texts():
    # A daemon that accepts and never answers: the reply wait runs out, then
    # the one receive waits out the socket's receive time-out.
    reply_s = client_const("sysmon_reply_wait_ms") // 1000
    recv_s = client_const("sysmon_sock_timeout_s")
    ns = nodes()
    total = sum(len(n) for _, n in ns)
    parts = []
    for node, members in ns:
        if len(members) > 3:
            parts.append(f"{len(members)} in symbol version `{node}`")
        else:
            parts.append(f"{names(members)} in `{node}`")
    kernel = monitor_const("TASK_FD_KERNEL_DEFAULT")
    return {
        "fd-kernel-default": f"{kernel >> 20} MiB" if kernel % (1 << 20) == 0
        else f"{kernel} bytes",
        "fd-kernel-extra": f"{monitor_const('TASK_FD_KERNEL_EXTRA')} bytes",
        "fd-budget-4k": str(fd_budget(4096)),
        "fd-budget-64k": str(fd_budget(65536)),
        "abi-names": f"{total} names of the interface ({', '.join(parts)})",
        "sysmon-reply-wait": f"{reply_s} s",
        "sysmon-recv-timeout": f"{recv_s} s",
        "sysmon-longest-call": f"about {reply_s + recv_s} s",
        "symbols-since": ", ".join(
            f"{node_part(node, members, 3)} since {since(node)}" for node, members in ns),
    }


def main():
    check = sys.argv[1:] == ["--check"]
    want = texts()
    stale = []
    pat = re.compile(r"<!-- generated: ([a-z0-9-]+) -->(.*?)<!-- end -->")
    for doc in DOCS:
        old = doc.read_text()

        def fill(m):
            if m.group(1) not in want:
                sys.exit(f"gen-docs: {doc}: unknown passage {m.group(1)}")
            return f"<!-- generated: {m.group(1)} -->{want[m.group(1)]}<!-- end -->"

        new = pat.sub(fill, old)
        if new != old:
            stale.append(str(doc.relative_to(ROOT)))
            if not check:
                doc.write_text(new)
    if check and stale:
        sys.exit("gen-docs: out of date (run scripts/gen-docs.py): " + " ".join(stale))


main()
