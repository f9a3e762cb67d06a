#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole
# test suite under them, then runs each libFuzzer target for a bounded time. Fails on any
# sanitizer report or fuzzer finding.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fuzz_seconds=${FUZZ_SECONDS:-60}
ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
dir="$harvelin_root/build-sanitize"
build "$dir" -DCMAKE_CXX_COMPILER=clang++ -DHARVELIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

export LSAN_OPTIONS="suppressions=$harvelin_root/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$dir" && ctest --output-on-failure)

for target in fuzz_configuration fuzz_scan; do
    corpus="$dir/corpus/$target"
    findings="$dir/findings/$target"
    mkdir -p "$corpus" "$findings"
    cp -n "$harvelin_root/tests/fuzz/inputs/$target"/* "$corpus"/ 2>/dev/null || true
    echo "Fuzzing $target for $fuzz_seconds s"
    "$dir/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=8192 \
        -max_len=4200 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" 2>"$dir/$target.log" \
        || { tail -n 60 "$dir/$target.log"; echo "$target found a fault; its input is in $findings"; exit 1; }
    grep -E '^stat::number_of_executed_units' "$dir/$target.log" || true
done
echo "Sanitizers and fuzzers: no findings."
