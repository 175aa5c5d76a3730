#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every C++ source of a build (its
# compile_commands.json); fails on any finding.
#   scripts/tidy.sh build/host-debug [extra run-clang-tidy arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
shift
db="$build/tidy"
mkdir -p "$db"
# clang-tidy parses gcc's command lines: drop the options clang does not know.
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, sys
drop = {"-Wshadow=local", "-fno-gnu-unique", "-fno-peel-loops"}
# The firmware module's instrumentation for the PC board's cycle accounting.
drop_prefixes = ("-finstrument-functions-exclude-file-list=", "--param=max-completely-peeled")
def kept(a):
    return a not in drop and not a.startswith(drop_prefixes)
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = " ".join(a for a in e["command"].split(" ") if kept(a))
    if "arguments" in e:
        e["arguments"] = [a for a in e["arguments"] if kept(a)]
json.dump(entries, open(sys.argv[2], "w"), indent=1)
PY
jobs=${IMPACT_TIDY_JOBS:-8}
out="$db/findings.txt"
# The path-sensitive analyzer costs most of the time: it runs on the product code only.
run-clang-tidy -p "$db" -j "$jobs" -quiet "$@" "^$root/(firmware|board|sim|tools)/" >"$out" 2>&1 || true
run-clang-tidy -p "$db" -j "$jobs" -quiet -checks='-clang-analyzer-*' "$@" "^$root/(tests|bench)/" \
  >>"$out" 2>&1 || true
if grep -E "(warning|error):" "$out"; then
  echo "clang-tidy: findings above (all of them in $out)"
  exit 1
fi
