#!/usr/bin/env bash
# Builds everything and runs every test: the PC build with sanitizers, the chip image and its
# checks, and a bounded fuzzing run of the serial reception. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh all

jobs=$(nproc)
fuzz_seconds=${IMPACT_FUZZ_SECONDS:-60}

echo "== chip image (saml21)"
cmake --preset saml21 >/dev/null
cmake --build --preset saml21 -j "$jobs"

# The whole preset, as the README presents it: clang's warnings differ from gcc's.
echo "== fuzz build (clang, libFuzzer)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

echo "== PC build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset host-debug \
  -DIMPACT_SAML21_BUILD_DIR="$PWD/build/saml21" \
  -DIMPACT_FUZZ_BINARY="$PWD/build/fuzz/tests/firmware/fuzz_reception" \
  -DIMPACT_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build --preset host-debug -j "$jobs"

echo "== tests"
ctest --preset host-debug -j "$jobs" --output-on-failure
