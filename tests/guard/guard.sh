#!/usr/bin/env bash
# Runs every scenario of scenarios.txt with the given impact-sim and compares its outputs with
# the recorded ones. With --record, writes the outputs as the new expectation instead.
#   tests/guard/guard.sh build/host-debug/sim/impact-sim [--record]
set -euo pipefail
sim=$(realpath "$1")
record=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
while IFS= read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  name=${line%%:*}
  read -r -a args <<<"${line#*:}"
  dir="$work/$name"
  mkdir -p "$dir"
  cp "$here"/inputs/* "$dir"/
  status=0
  (cd "$dir" && "$sim" "${args[@]}" >stdout 2>stderr) || status=$?
  echo "$status" >"$dir/status"
  # The run's own paths are not part of what it shows.
  sed -i -e "s|$dir|WORKDIR|g" -e "s|$sim|IMPACT_SIM|g" "$dir/stdout" "$dir/stderr"
  for input in "$here"/inputs/*; do
    cmp -s "$input" "$dir/$(basename "$input")" && rm "$dir/$(basename "$input")"
  done
  if [[ "$record" == --record ]]; then
    rm -rf "$here/expected/$name"
    mkdir -p "$here/expected"
    cp -r "$dir" "$here/expected/$name"
  elif ! diff -r "$here/expected/$name" "$dir" >"$work/$name.diff"; then
    echo "guard: scenario $name differs from its recording:"
    head -40 "$work/$name.diff"
    failed=1
  fi
done <"$here/scenarios.txt"
exit $failed
