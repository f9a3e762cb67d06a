#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole
# test suite under them (the committed fuzz inputs included), then feeds each fuzz target a
# fixed number of changed committed inputs, the same ones in the same order on every run, so
# that two runs of CI pass or fail alike. Fails on any sanitizer report or finding.
# For coverage-guided fuzzing from a new random start each time, use scripts/fuzz-explore.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fuzz_runs=${FUZZ_RUNS:-20000}
build_sanitized
dir=$sanitize_dir
(cd "$dir" && ctest --output-on-failure -j "$(nproc)")

for target in fuzz_configuration fuzz_scan; do
    findings="$dir/findings/$target"
    mkdir -p "$findings"
    echo "Fuzzing $target: the committed inputs, then $fuzz_runs changed ones"
    "$dir/tests/fuzz/${target}_replay" --mutate "$fuzz_runs" --keep "$findings/last-input" \
        "$harvelin_root/tests/fuzz/inputs/$target" \
        $(ls -d "$harvelin_root/tests/fuzz/regressions/$target" 2>/dev/null) >"$dir/$target.log" 2>&1 \
        || { tail -n 60 "$dir/$target.log"; echo "$target found a fault; its input is $findings/last-input." \
             "Keep it in tests/fuzz/regressions/$target once it is mended."; exit 1; }
    tail -n 1 "$dir/$target.log"
done
echo "Sanitizers and fuzzers: no findings."
