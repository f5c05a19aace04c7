#!/usr/bin/env bash
# The manual page renders with no warning and no error: groff's strictest warnings, output thrown
# away, and any word it says is a failure. Exits 77 (skipped) when groff is missing.
set -u
page=${1:?usage: manual_test.sh PAGE}
if ! command -v groff >/dev/null; then
  echo "SKIPPED: groff is missing (Debian groff-base)"
  exit 77
fi
said=$(groff -man -ww -z "$page" 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 0 ] || [ -n "$said" ]; then
  echo "groff -man -ww -z $page: status $status"
  printf '%s\n' "$said"
  exit 1
fi
