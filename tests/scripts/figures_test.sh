#!/bin/bash
# SPDX-License-Identifier: MIT
# figures_test.sh SOURCE_DIR - scripts/test-figures.py rewrites only the
# marked section of a document, one column per run, from the times files
# scripts/test.sh writes; a failed stage and a stage a run did not reach
# say so; a document without the marks is refused and left as it was.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

printf '# processors\t2\n# started\t2026-01-02 03:04 UTC\nstage\tseconds\tresult\nlint\t92\tpassed\nasan\t605\tpassed\nall\t697\tpassed\n' >"$work/quiet.tsv"
printf '# processors\t2\n# started\t2026-01-02 05:06 UTC\nstage\tseconds\tresult\nlint\t130\tpassed\nasan\t45\tfailed\n' >"$work/loaded.tsv"
printf 'Before.\n\n<!-- test-figures: begin -->\nold table\n<!-- test-figures: end -->\n\nAfter.\n' >"$work/doc.md"

"$src/scripts/test-figures.py" --doc "$work/doc.md" "quiet=$work/quiet.tsv" "one busy=$work/loaded.tsv"
cat >"$work/want.md" <<'WANT'
Before.

<!-- test-figures: begin -->

- quiet: 2 processors, started 2026-01-02 03:04 UTC
- one busy: 2 processors, started 2026-01-02 05:06 UTC

| stage | quiet | one busy |
|---|---:|---:|
| `lint` | 1m32s | 2m10s |
| `asan` | 10m05s | 45s (failed) |
| whole run | 11m37s | not run |

<!-- test-figures: end -->

After.
WANT
if ! diff -u "$work/want.md" "$work/doc.md" >&2; then
	echo "FAIL: the section is not as expected" >&2
	fail=1
fi

printf 'No marks here.\n' >"$work/plain.md"
if "$src/scripts/test-figures.py" --doc "$work/plain.md" "quiet=$work/quiet.tsv" 2>/dev/null ||
	[ "$(cat "$work/plain.md")" != "No marks here." ]; then
	echo "FAIL: a document without the marks was not refused, or was changed" >&2
	fail=1
fi
exit "$fail"
