#!/usr/bin/env bash
# The benchmark, in one command: builds a Release binary, generates a local site, serves it
# through the test server as proxy and measures, side by side in one run:
#   - whole-run wall time of harvelin, of the Python reference crawler and of wget -r;
#   - scanning throughput per pattern against a plain successive std::regex_search;
#   - time for one page of 1 MB and of 8 MB of link-dense HTML;
#   - peak memory for a crawl of 300 and of 3,000 pages.
# Writes bench/results/latest.md (the table) and bench/results/throughput.png (the chart).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

runs=${RUNS:-5}
ensure_packages "${build_packages[@]}" wget gnuplot-nox time bc python3
build "$harvelin_root/build-release" -DCMAKE_BUILD_TYPE=Release -DHARVELIN_BUILD_TESTS=ON
bin="$harvelin_root/build-release"
results="$harvelin_root/bench/results"
mkdir -p "$results"
work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-bench.XXXXXX")
servers=()
trap 'stop_servers; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
unset no_proxy NO_PROXY DISPLAY

python3 "$harvelin_root/bench/gen_site.py" "$work/site300" 300
python3 "$harvelin_root/bench/gen_site.py" "$work/site3000" 3000

serve() { # serve FOLDER LOG: starts the local server, sets port
    "$bin/tests/harvelin-siteserver" "$1" "$2" >"$work/port" 2>/dev/null &
    servers+=($!)
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
    port=$(cat "$work/port")
    rm -f "$work/port"
}
stop_servers() {
    [ ${#servers[@]} -eq 0 ] || kill "${servers[@]}" 2>/dev/null || true
    servers=()
}

config() { # config DIR START BUDGET
    mkdir -p "$1"
    printf '%s\n%s\n%s\n%s\n%s\n' "$2" "$3" '[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}' \
        '\d{3}-\d{4}' 'kettle|teapot' >"$1/HarvelinConf.txt"
}

seconds() { # seconds COMMAND... -> wall seconds of the command
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    printf '%.3f\n' "$(echo "$end - $start" | bc -l)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

serve "$work/site300" "$work/requests300.log"
export http_proxy="http://127.0.0.1:$port"
start_url=http://shop.test/p0.html

echo "Whole runs on 300 pages, $runs each ..."
: >"$work/t.harvelin"; : >"$work/t.python"; : >"$work/t.wget"
for i in $(seq "$runs"); do
    config "$work/h$i" "$start_url" -1
    (cd "$work/h$i" && seconds "$bin/harvelin") >>"$work/t.harvelin"
    config "$work/p$i" "$start_url" -1
    (cd "$work/p$i" && seconds python3 "$harvelin_root/bench/reference_crawler.py") >>"$work/t.python"
    (cd "$work" && rm -rf "w$i" && seconds wget -r -l inf -H --domains=shop.test,blog.test -e robots=off \
        -q -P "w$i" "$start_url") >>"$work/t.wget"
    if ! cmp -s "$work/h$i"/HarvelinOutput_*.txt "$work/p$i/HarvelinOutput_reference.txt"; then
        echo "The reports of harvelin and of the reference crawler differ (run $i)" >&2
        exit 1
    fi
done
pages_fetched=$(find "$work/w1" -name '*.html' | wc -l)
t_h=$(median <"$work/t.harvelin"); t_p=$(median <"$work/t.python"); t_w=$(median <"$work/t.wget")

echo "Scanning throughput ..."
"$bin/bench/bench_scan" "$work/site300" "$runs" >"$work/scan.tsv"

echo "Large pages ..."
for mb in 1 8; do
    python3 - "$work/big$mb/big.test" "$mb" <<'PY'
import os, sys
folder, mb = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
parts, size, i = [], 0, 0
while size < mb << 20:
    line = '<li><a href="http://big.test/items/p%d.html">kettle %d</a> mail x%d@big.test (555) 010-%04d</li>\n' % (i, i, i, i % 10000)
    parts.append(line); size += len(line); i += 1
open(os.path.join(folder, "index.html"), "w").write("".join(parts))
PY
done
stop_servers
serve "$work" "$work/requests-big.log"
export http_proxy="http://127.0.0.1:$port"
for mb in 1 8; do
    : >"$work/t.big$mb"
    for i in $(seq "$runs"); do
        # The folder name is the host: the page is http://big1/big.test/ ... served as big$mb.
        config "$work/b$mb.$i" "http://big$mb/big.test/index.html" 0
        (cd "$work/b$mb.$i" && seconds "$bin/harvelin") >>"$work/t.big$mb"
    done
done
t_big1=$(median <"$work/t.big1"); t_big8=$(median <"$work/t.big8")
stop_servers

echo "Peak memory ..."
for n in 300 3000; do
    serve "$work/site$n" "$work/requests-mem$n.log"
    config "$work/m$n" "$start_url" -1
    (cd "$work/m$n" && http_proxy="http://127.0.0.1:$port" /usr/bin/time -f %M -o "$work/rss$n" "$bin/harvelin" >/dev/null 2>&1)
    stop_servers
    grep -c . "$work/requests-mem$n.log" >"$work/fetched$n"
done
rss300=$(tail -n1 "$work/rss300"); rss3000=$(tail -n1 "$work/rss3000")

ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
{
    echo "# Benchmark results"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), medians of $runs runs."
    echo
    echo "## Whole run: $pages_fetched pages of about 20 KB on two hosts, three patterns"
    echo
    echo 'The patterns: e-mail-like `[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, phone number `\d{3}-\d{4}` and `kettle|teapot`.'
    echo
    echo "| crawler | seconds | harvelin's time relative to it |"
    echo "|---|---|---|"
    echo "| harvelin | $t_h | 1.00 |"
    echo "| Python reference (urllib + re), same report byte for byte | $t_p | $(ratio "$t_h" "$t_p") (goal: at most 0.8) |"
    echo "| wget -r, fetching only (no scanning) | $t_w | $(ratio "$t_h" "$t_w") (long-term aim: within 3) |"
    echo
    echo "## Scanning throughput, MB/s, on the same pages"
    echo
    echo "| pattern | plain successive std::regex_search | harvelin | speed-up | matches |"
    echo "|---|---|---|---|---|"
    awk -F'\t' 'NR > 2 && NF == 5 { gsub(/\|/, "\\|", $1); printf "| `%s` | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$work/scan.tsv"
    echo
    echo "## One large link-dense page (start page only, three patterns and the links)"
    echo
    echo "| page | seconds |"
    echo "|---|---|"
    echo "| 1 MB | $t_big1 |"
    echo "| 8 MB | $t_big8 (ratio to 1 MB: $(ratio "$t_big8" "$t_big1"); goal: at most 10) |"
    echo
    echo "## Peak memory (maximum resident set)"
    echo
    echo "| crawl | pages requested over the network | peak KB |"
    echo "|---|---|---|"
    echo "| 300 pages | $(cat "$work/fetched300") | $rss300 |"
    echo "| 3,000 pages | $(cat "$work/fetched3000") | $rss3000 (difference: $(( (rss3000 - rss300) / 1024 )) MB; goal: at most 20 MB) |"
} >"$results/latest.md"

awk -F'\t' 'NR > 2 && NF == 5 { print $1 "\t" $2 "\t" $3 }' "$work/scan.tsv" >"$work/chart.tsv"
gnuplot <<GP
set terminal pngcairo size 800,420 font "sans,10" noenhanced
set output "$results/throughput.png"
set title "Scanning throughput on 300 pages of HTML (MB/s, higher is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set datafile separator "\t"
set ylabel "MB/s"
set yrange [0:*]
set grid ytics
set key top right
plot "$work/chart.tsv" using 2:xtic(1) title "plain successive std::regex_search", "" using 3 title "harvelin"
GP
# The README shows the latest table, between its two markers.
python3 - "$harvelin_root/README.md" "$results/latest.md" <<'PY'
import sys
readme, table = sys.argv[1], open(sys.argv[2]).read().split("\n", 2)[2].replace("## ", "#### ").strip()
text = open(readme).read()
start, end = text.index("<!-- bench:start -->\n"), text.index("<!-- bench:end -->")
open(readme, "w").write(text[:start] + "<!-- bench:start -->\n" + table + "\n" + text[end:])
PY
cat "$results/latest.md"
echo
echo "Table: $results/latest.md  Chart: $results/throughput.png"
