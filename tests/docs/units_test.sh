#!/usr/bin/env bash
# Every systemd unit among the serving examples passes systemd-analyze verify with nothing said:
# an unknown key, a bad value, a program that is not there or a socket that could not start is a
# failure, though the tool itself still ends with status 0 for most of them. Each PROGRAM given
# (the programs just built) stands in for /usr/bin/NAME, NAME its file name, where that is not
# installed: the units are checked as copies naming it. Exits 77 (skipped) when systemd-analyze
# is missing.
set -u
examples=${1:?usage: units_test.sh EXAMPLES_DIR [PROGRAM...]}
shift
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is missing (Debian systemd)"
  exit 77
fi
shopt -s nullglob
units=("$examples"/*.socket "$examples"/*.service "$examples"/*.timer)
if [ ${#units[@]} -eq 0 ]; then
  echo "no unit files in $examples"
  exit 1
fi
# The copies sit together, so a timer finds its service beside it as in the examples.
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
cp "${units[@]}" "$copies"/
for program in "$@"; do
  name=$(basename "$program")
  [ -e "/usr/bin/$name" ] && continue
  sed -E -i "s#/usr/bin/$name([[:space:]]|\$)#$program\1#" "$copies"/*
done
faults=0
for unit in "${units[@]}"; do
  said=$(cd "$copies" && systemd-analyze verify "./$(basename "$unit")" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$said" ]; then
    echo "systemd-analyze verify $unit: status $status"
    printf '%s\n' "$said"
    faults=1
  fi
done
exit "$faults"
