#!/usr/bin/env bash
# Builds the program, serves the bundled example site on this machine and crawls it in a fresh
# working directory, then shows the report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}"
# Only the program and the local server: the test suites and benchmarks would triple the wait.
build "$harvelin_root/build" "${test_build_flags[@]}" -- harvelin harvelin-siteserver
ensure_runtime_dir

work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-example.XXXXXX")
cp "$harvelin_root/examples/HarvelinConf.txt" "$work/"

"$harvelin_root/build/tests/harvelin-siteserver" "$harvelin_root/examples/site" "$work/requests.log" >"$work/port" &
server=$!
trap 'kill $server 2>/dev/null || true; [ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT
port=$(wait_for_port "$work/port")

echo "Crawling the example site from $(head -n1 "$work/HarvelinConf.txt") in $work"
# Without a display the program runs offscreen by itself, and says so.
(cd "$work" && env -u no_proxy -u NO_PROXY http_proxy="http://127.0.0.1:$port" "$harvelin_root/build/harvelin")

report=$(ls "$work"/HarvelinOutput_*.txt)
echo "Pages requested, in order:"
sed 's/^/  /' "$work/requests.log"
echo "Report: $report"
echo "----"
cat "$report"
