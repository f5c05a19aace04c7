#!/usr/bin/env bash
# Every systemd unit among the serving examples passes systemd-analyze verify with nothing said:
# an unknown key, a bad value or a socket that could not start is a failure, though the tool
# itself still ends with status 0 for most of them. Exits 77 (skipped) when systemd-analyze is
# missing.
set -u
examples=${1:?usage: units_test.sh EXAMPLES_DIR}
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is missing (Debian systemd)"
  exit 77
fi
shopt -s nullglob
units=("$examples"/*.socket "$examples"/*.service)
if [ ${#units[@]} -eq 0 ]; then
  echo "no unit files in $examples"
  exit 1
fi
faults=0
for unit in "${units[@]}"; do
  said=$(systemd-analyze verify "$unit" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$said" ]; then
    echo "systemd-analyze verify $unit: status $status"
    printf '%s\n' "$said"
    faults=1
  fi
done
exit "$faults"
