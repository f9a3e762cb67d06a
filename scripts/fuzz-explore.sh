#!/usr/bin/env bash
# Exploratory fuzzing for developers: each target named (default: all) for FUZZ_SECONDS (default 600) from a new
# random start, keeping its growing corpus in build-fuzz/corpus between runs. An input that
# finds a fault is written to build-fuzz/findings/TARGET/; once the fault is mended, copy it
# to tests/fuzz/regressions/TARGET/ so that ctest replays it from then on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fuzz_seconds=${FUZZ_SECONDS:-600}
build_sanitized fuzz
dir=$sanitize_dir

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_configuration fuzz_scan)
status=0
for name in "${targets[@]}"; do
    corpus="$dir/corpus/$name"
    findings="$dir/findings/$name"
    mkdir -p "$corpus" "$findings"
    cp -n "$harvelin_root/tests/fuzz/inputs/$name"/* "$corpus"/
    cp -n "$harvelin_root/tests/fuzz/regressions/$name"/* "$corpus"/ 2>/dev/null || true
    echo "Fuzzing $name for $fuzz_seconds s"
    "$dir/tests/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=8192 \
        -max_len=4200 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" \
        || { echo "$name found a fault; its input is in $findings"; status=1; }
done
exit $status
