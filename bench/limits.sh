#!/usr/bin/env bash
# Finds, for "(?:.)*" and "(a|b)*" (patterns the library matches), the longest single match
# attempt that a worker's stack holds (to within 1 %), and shows what it costs and what happens
# just past it.
# Writes bench/results/limits.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
ensure_packages "${build_packages[@]}"
build "$harvelin_root/build-release" -DCMAKE_BUILD_TYPE=Release
probe="$harvelin_root/build-release/bench/bench_limits"
out="$harvelin_root/bench/results/limits.md"
mkdir -p "$(dirname "$out")"
{
    echo "# Longest single match attempt on a worker stack"
    echo
    echo "| pattern | longest that scans (bytes) | seconds | peak resident MB | 2 % longer |"
    echo "|---|---|---|---|---|"
} >"$out"
for pattern in '(?:.)*' '(a|b)*'; do
    low=1000; high=64000000
    while [ $(( (high - low) * 100 / high )) -gt 1 ]; do
        mid=$(( (low + high) / 2 ))
        if "$probe" "$pattern" "$mid" >/dev/null 2>&1; then low=$mid; else high=$mid; fi
    done
    IFS=$'\t' read -r _ secs rss _ < <("$probe" "$pattern" "$low" || true)
    past=$(( low * 102 / 100 ))
    IFS=$'\t' read -r status _ _ why < <("$probe" "$pattern" "$past" || true)
    echo "| \`${pattern//|/\\|}\` | $low | $secs | $(( rss / 1024 )) | $status: $why |" >>"$out"
done
cat "$out"
