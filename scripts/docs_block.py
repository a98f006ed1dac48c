#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# docs_block.py DOC TAG < TEXT - put TEXT, as a code block, between the
# markers "<!-- TAG begin -->" and "<!-- TAG end -->" of the Markdown file
# DOC (at its end when it has none), so that figures a script measures are
# never typed by hand. scripts/bench.sh and scripts/fleet-sim.sh use it.
import sys


def write_block(docs, tag, text):
	begin, end = f"<!-- {tag} begin -->", f"<!-- {tag} end -->"
	block = f"{begin}\n```\n{text.strip()}\n```\n{end}"
	md = open(docs).read()
	if begin in md and end in md:
		md = md[:md.index(begin)] + block + md[md.index(end) + len(end):]
	else:
		md = md.rstrip() + "\n\n" + block + "\n"
	open(docs, "w").write(md)


if __name__ == "__main__":
	write_block(sys.argv[1], sys.argv[2], sys.stdin.read())
