#!/usr/bin/env bash
# No path in a manual page is broken across lines by a hyphen: a sysop copies paths from the page
# into a shell, and `/usr/lib/tmp‐` + `files.d/...` is no path. Each page is rendered as a reader
# meets it, at 80 and 120 columns, by groff and (when installed) by man-db's man; a line whose last
# word holds a slash and ends in a hyphen-like character is a broken path. Exits 77 (skipped) when
# groff is missing.
set -u
(($# > 0)) || { echo "usage: manual_paths_test.sh PAGE..."; exit 2; }
if ! command -v groff >/dev/null; then
  echo "SKIPPED: groff is missing (Debian groff-base)"
  exit 77
fi
export LC_ALL=C.UTF-8
broken=0
check() { # $1 what was run, standard input the rendered page
  local said
  said=$(grep -nP '\S*/\S*[-\x{2010}\x{2011}\x{2212}\x{00AD}]$')
  if [ -n "$said" ]; then
    echo "$1: a path broken at a line's end:"
    printf '%s\n' "$said"
    broken=1
  fi
}
for page in "$@"; do
  for width in 80 120; do
    check "groff -rLL=${width}n $page" < <(groff -man -Tutf8 -P-cbou -rLL=${width}n "$page" 2>/dev/null)
    if command -v man >/dev/null; then
      check "MANWIDTH=$width man -l $page" < <(MANWIDTH=$width man -l "$page" 2>/dev/null | sed 's/.\x08//g')
    fi
  done
done
exit $broken
