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

# The two targets take about a minute each on one core: they run side by side.
fuzz() { # fuzz TARGET: its committed inputs, then the changed ones; the log in $dir/TARGET.log
    local target=$1 findings="$dir/findings/$1"
    mkdir -p "$findings"
    "$dir/tests/fuzz/${target}_replay" --mutate "$fuzz_runs" --keep "$findings/last-input" \
        "$harvelin_root/tests/fuzz/inputs/$target" \
        $(ls -d "$harvelin_root/tests/fuzz/regressions/$target" 2>/dev/null) >"$dir/$target.log" 2>&1
}
targets=(fuzz_configuration fuzz_scan)
pids=()
for target in "${targets[@]}"; do
    echo "Fuzzing $target: the committed inputs, then $fuzz_runs changed ones"
    fuzz "$target" &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        tail -n 1 "$dir/$target.log"
    else
        tail -n 60 "$dir/$target.log"
        echo "$target found a fault; its input is $dir/findings/$target/last-input." \
            "Keep it in tests/fuzz/regressions/$target once it is mended."
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "Sanitizers and fuzzers: no findings."
