#!/usr/bin/env bash
# Runs the protocol vectors through the C++ library and through the page's script and requires
# the same output, line for line.
# Usage: protocol_vectors.sh CPP_RUNNER NODE PROTOCOL.js TABLE.js VECTORS.txt OUT_DIR
set -euo pipefail
runner=$1 node=$2 protocol=$3 table=$4 vectors=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
"$runner" "$vectors" >"$out/cpp.txt"
"$node" "$here/protocol_vectors.js" "$protocol" "$table" "$vectors" >"$out/page.txt"
if ! diff -u "$out/cpp.txt" "$out/page.txt" >"$out/diff.txt"; then
  head -40 "$out/diff.txt"
  echo "the page's protocol differs from the C++ one (all of it in $out/diff.txt)"
  exit 1
fi
echo "$(wc -l <"$out/cpp.txt") lines identical"
