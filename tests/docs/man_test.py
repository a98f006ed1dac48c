#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""man_test.py SRCDIR MANDIR - the built section-3 pages tell a caller what
the code does: the sysmon client's waits are the code's own figures (and the
same as docs/sysmon-client.md gives), every result name of the public
headers is in the manual, and the facts a host must know stand on the page
a reader opens for them."""
import gzip
import re
import sys
from pathlib import Path

SRC, MAN = Path(sys.argv[1]), Path(sys.argv[2])


def const(name):
    text = (SRC / "zk_utils/libzk-sys/sys_proc_lib.h").read_text()
    return int(re.search(rf"\b{name} = (\d+);", text).group(1))


def page(name):
    """The page's text as a reader sees it, roughly: requests dropped,
    escapes undone, lines joined."""
    roff = gzip.decompress((MAN / f"{name}.3.gz").read_bytes()).decode()
    so = re.match(r"\.so man3/(\S+)\.3", roff)
    if so:
        return page(so.group(1))
    lines = [l for l in roff.splitlines() if not l.startswith((".SH", ".TH", ".IP", ".PP", ".nf", ".fi"))]
    text = " ".join(l[3:] if l.startswith(".B ") else l for l in lines)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")


reply_s = const("sysmon_reply_wait_ms") // 1000
recv_s = const("sysmon_sock_timeout_s")
longest = f"about {reply_s + recv_s} s"

# (page, what it must say, why a caller needs it)
facts = [
    ("sys_get_cpu_usage", longest, "a daemon that accepts and never answers holds a call that long"),
    ("sys_get_sampletime", longest, "the same wait on every getter and setter"),
    ("zksys_cli_change", longest, "the notice waits as long"),
    ("zksys_set_timezone", longest, "a zone change can wait as long for its notice"),
    ("zksys_set_timezone", "zksys_get_timezone", "how to tell a failed change from a failed notice"),
    ("zksys_set_timezone", "installed", "-1 also after the zone was installed"),
    ("zksys_proc_cpu_rate_init", "forked child", "what a child of the host gets"),
    ("zksys_proc_cpu_rate_init", "SIGPIPE", "the library never raises SIGPIPE in the host"),
    ("zksys_proc_cpu_rate", "gettid", "tsk is the kernel's thread id"),
    ("zksys_proc_cpu_rate", "ZKSYS_EARG", "-3 by name"),
    ("zksys_sys_cpu_rate", "ZKSYS_EFAIL", "-1 by name"),
    ("zksys_settimeofday", "ZKSYS_ETVNULL", "-13 by name"),
    ("zksys_settimeofday", "ZKSYS_ENOTIFY", "-5 by name"),
    ("sys_get_cpu_usage", "ZKSYS_EFAIL_PERCENT", "the float getters' failure by name"),
    ("sys_get_cpu_usage", "must run as", "which account the daemon must run as"),
    ("libzk-sys", "/etc/.zksys_cpu_lib_dbg", "marker files make the library print"),
    ("libzk-sys", "standard output", "where the traces go"),
    ("libzk-sys", "SIGPIPE", "signal safety"),
    ("libzk-sys", "zksys_proc_cpu_rate_init(3)", "the overview leads to every family"),
    ("libzk-sys", "sys_get_cpu_usage(3)", "the overview leads to every family"),
    ("libzk-sys", "zksys_set_timezone(3)", "the overview leads to every family"),
]

failed = []
for name, want, why in facts:
    if not (MAN / f"{name}.3.gz").exists():
        failed.append(f"{name}(3): no such page ({why})")
    elif want not in page(name):
        failed.append(f"{name}(3) does not say '{want}' ({why})")

# The docs give the same figures as the manual.
doc = (SRC / "docs/sysmon-client.md").read_text()
doc = re.sub(r"<!-- (generated: [a-z0-9-]+|end) -->", "", doc)
for want in (f"up to {reply_s} s", f"receive time-out is {recv_s} s", longest):
    if want not in doc:
        failed.append(f"docs/sysmon-client.md does not say '{want}'")

# A page never promises the reply wait as the whole wait.
for name in ("sys_get_cpu_usage", "sys_get_sampletime", "zksys_cli_change"):
    if re.search(r"waits up to \d+ seconds", page(name)):
        failed.append(f"{name}(3) gives the reply wait as the whole wait")

# Every result name the public headers define is on some page.
headers = (SRC / "zk_utils/libzk-sys").glob("zk_sys*.h")
names = sorted({m for h in headers for m in re.findall(r"#define (ZKSYS_E[A-Z_]+|ZKSYS_OK)\s+\(?-?[0-9]", h.read_text())})
if not names:
    failed.append("the public headers name no result")
pages = " ".join(page(p.name[:-5]) for p in MAN.glob("*.3.gz"))
for n in names:
    if n not in pages:
        failed.append(f"no page names the result {n}")

for f in failed:
    print(f)
print("man: FAILED" if failed else "man: every page says what the code does")
sys.exit(1 if failed else 0)
