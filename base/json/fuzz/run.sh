#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded number of inputs from the seed corpora. Exits non-zero on any crash
# or sanitizer report. Usage: base/json/fuzz/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../../.."
runs=${1:-200000}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORENT_FUZZ=ON -DQUORENT_SANITIZE=ON \
  -DQUORENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j8 --target json_reader_fuzzer global_config_fuzzer
for target in base/json/json_reader_fuzzer shared/global_config/global_config_fuzzer; do
  name=$(basename "$target")
  seeds=$(dirname "$target")/fuzz/corpus
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  "build-fuzz/$target" -runs="$runs" -max_len=4096 -timeout=10 "$work" "$seeds"
done
