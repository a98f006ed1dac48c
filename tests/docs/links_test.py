#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""links_test.py SRC - every relative link of README.md and docs/*.md names
a file of the tree and, with #anchor, a heading of that file (GitHub's
anchors: lower case, punctuation dropped, blanks to hyphens)."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
pages = [src / "README.md", *sorted((src / "docs").glob("*.md"))]
link = re.compile(r"\]\(([^)\s]+)\)")


def anchors(page):
    names = set()
    inside = False
    for line in page.read_text().splitlines():
        if line.startswith("```"):
            inside = not inside
        m = None if inside else re.match(r"#+ (.*)", line)
        if m:
            text = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower())
            names.add(text.replace(" ", "-"))
    return names


bad = []
for page in pages:
    for target in link.findall(page.read_text()):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            bad.append(f"{page.relative_to(src)}: {target}: no such file")
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
            bad.append(f"{page.relative_to(src)}: {target}: no such heading")
for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
