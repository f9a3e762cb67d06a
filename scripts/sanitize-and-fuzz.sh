#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole
# test suite under them (the committed fuzz inputs included), then runs each libFuzzer target
# for a fixed number of inputs from a fixed random start, so that two runs of CI try the same
# inputs and pass or fail alike. Fails on any sanitizer report or fuzzer finding.
# For longer runs with a new random start each time, use scripts/fuzz-explore.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fuzz_runs=${FUZZ_RUNS:-8000}
build_sanitized
dir=$sanitize_dir
(cd "$dir" && ctest --output-on-failure)

for target in fuzz_configuration fuzz_scan; do
    # A fresh corpus each time: what an earlier run added would change the inputs tried.
    corpus="$dir/corpus-ci/$target"
    findings="$dir/findings/$target"
    rm -rf "$corpus"
    mkdir -p "$corpus" "$findings"
    cp "$harvelin_root/tests/fuzz/inputs/$target"/* "$corpus"/
    cp "$harvelin_root/tests/fuzz/regressions/$target"/* "$corpus"/ 2>/dev/null || true
    echo "Fuzzing $target: $fuzz_runs inputs"
    "$dir/tests/fuzz/$target" -seed=1 -runs="$fuzz_runs" -timeout=30 -rss_limit_mb=8192 \
        -max_len=4200 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" 2>"$dir/$target.log" \
        || { tail -n 60 "$dir/$target.log"; echo "$target found a fault; its input is in $findings." \
             "Keep it in tests/fuzz/regressions/$target once it is mended."; exit 1; }
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$dir/$target.log" || true
done
echo "Sanitizers and fuzzers: no findings."
