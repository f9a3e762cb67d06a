#!/usr/bin/env bash
# The benchmark, in one command: builds a Release binary, generates two local sites of different
# shapes, serves them through the test server as proxy and measures, side by side in one run:
#   - whole-run wall time of harvelin, of the Python reference crawler, of wget -r and of a bare
#     libcurl fetcher of the same URLs in the same order (the floor), paired round by round, on
#     both sites and on the first with 1 ms of server latency per request;
#   - scanning throughput per pattern against a plain successive std::regex_search and against
#     the engine this one replaced (built from BASELINE_COMMIT, default e6baee4; empty to skip),
#     and the program's scan of the shop pages before and after;
#   - how the time and the memory of shapes that once stalled the crawl grow with the page, from
#     1 MiB to 16 MiB;
#   - time and peak memory for one page of 1, 8 and 64 MB of link-dense HTML, and the Python
#     reference's time on the 64 MB page;
#   - peak memory for a crawl of 300 and of 3,000 pages;
#   - many patterns: whole runs of 20 and 200 keyword patterns and of 20 and 200 mixed ones on
#     the shop site, their scanning throughput with the shared pass and without, and what
#     compiling 1,000 and about 100,000 keyword lines and 1 MiB of blank lines costs, beside
#     the library's own compile of the same lines.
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
python3 "$harvelin_root/bench/gen_site.py" --docs "$work/docs" 300

serve() { # serve FOLDER LOG [OPTION...]: starts the local server, sets port
    : >"$2"
    "$bin/tests/harvelin-siteserver" "${@:3}" "$1" "$2" >"$work/port" 2>/dev/null &
    servers+=($!)
    port=$(wait_for_port "$work/port")
    rm -f "$work/port"
}
stop_servers() {
    [ ${#servers[@]} -eq 0 ] || kill "${servers[@]}" 2>/dev/null || true
    servers=()
}

shop_patterns=('[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}' '\d{3}-\d{4}' 'kettle|teapot')
docs_patterns=('\$\d+\.\d\d' '<h2>[^<]*</h2>' '[A-Z][a-z]+ [A-Z][a-z]+' 'ISBN [0-9-]{17}')

config() { # config DIR START BUDGET PATTERN...
    local dir=$1 start=$2 budget=$3
    shift 3
    mkdir -p "$dir"
    printf '%s\n' "$start" "$budget" "$@" >"$dir/HarvelinConf.txt"
}

seconds() { # seconds COMMAND... -> wall seconds of the command
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    printf '%.3f\n' "$(echo "$end - $start" | bc -l)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }

# whole_run NAME LOG START DOMAINS PATTERN...: harvelin, the Python reference, wget -r and the bare
# libcurl fetcher, one after the other in each round; the fetcher requests what harvelin requested
# in that round, in its order, read off the server's request log LOG. The ratios are taken round
# by round (paired), then their median.
whole_run() {
    local name=$1 log=$2 start=$3 domains=$4
    shift 4
    local kind
    for kind in h p w c hp hw hc; do : >"$work/$name.$kind"; done
    local i th tp tw tc before
    for i in $(seq "$runs"); do
        config "$work/$name-h$i" "$start" -1 "$@"
        before=$(wc -l <"$log")
        th=$(cd "$work/$name-h$i" && seconds "$bin/harvelin")
        tail -n +"$((before + 1))" "$log" >"$work/$name-urls$i"
        config "$work/$name-p$i" "$start" -1 "$@"
        tp=$(cd "$work/$name-p$i" && seconds python3 "$harvelin_root/bench/reference_crawler.py")
        tw=$(cd "$work" && rm -rf "$name-w$i" && seconds wget -r -l inf -H --domains="$domains" \
            -e robots=off -q -P "$name-w$i" "$start")
        tc=$(seconds "$bin/bench/bare_fetch" "$work/$name-urls$i")
        if ! cmp -s "$work/$name-h$i"/HarvelinOutput_*.txt "$work/$name-p$i/HarvelinOutput_reference.txt"; then
            echo "The reports of harvelin and of the reference crawler differ ($name, run $i)" >&2
            exit 1
        fi
        echo "$th" >>"$work/$name.h"; echo "$tp" >>"$work/$name.p"; echo "$tw" >>"$work/$name.w"; echo "$tc" >>"$work/$name.c"
        ratio "$th" "$tp" >>"$work/$name.hp"; ratio "$th" "$tw" >>"$work/$name.hw"; ratio "$th" "$tc" >>"$work/$name.hc"
    done
    fetched=$(grep -c . "$work/$name-urls1")
    eval "${name}_fetched=$fetched"
    for kind in h p w c hp hw hc; do eval "${name}_$kind=$(median <"$work/$name.$kind")"; done
}

serve "$work/site300" "$work/requests300.log"
export http_proxy="http://127.0.0.1:$port"
echo "Whole runs on 300 pages of the shop site, $runs rounds ..."
whole_run shop "$work/requests300.log" http://shop.test/p0.html shop.test,blog.test "${shop_patterns[@]}"
stop_servers

serve "$work/site300" "$work/requests-late.log" --delay 1
export http_proxy="http://127.0.0.1:$port"
echo "Whole runs on 300 pages of the shop site, 1 ms of server latency per request, $runs rounds ..."
whole_run late "$work/requests-late.log" http://shop.test/p0.html shop.test,blog.test "${shop_patterns[@]}"
stop_servers

serve "$work/docs" "$work/requests-docs.log"
export http_proxy="http://127.0.0.1:$port"
echo "Whole runs on 300 pages of the docs site, $runs rounds ..."
whole_run docs "$work/requests-docs.log" http://docs.test/guide/p0.html docs.test,api.test,forum.test "${docs_patterns[@]}"
stop_servers

# Many patterns (bench/gen_patterns.py): keyword lists and mixed shapes.
sets=(keywords20 keywords200 mixed20 mixed200)
set_args=()
for set in "${sets[@]}"; do
    kind=${set%%[0-9]*}
    python3 "$harvelin_root/bench/gen_patterns.py" "$kind" "${set#"$kind"}" >"$work/$set.txt"
    set_args+=(--set "$set" "$work/$set.txt")
done
serve "$work/site300" "$work/requests-sets.log"
export http_proxy="http://127.0.0.1:$port"
for set in "${sets[@]}"; do
    echo "Whole runs on 300 pages of the shop site with $set, $runs rounds ..."
    mapfile -t set_patterns <"$work/$set.txt"
    whole_run "$set" "$work/requests-sets.log" http://shop.test/p0.html shop.test,blog.test "${set_patterns[@]}"
done
stop_servers

echo "Compiling many lines ..."
python3 "$harvelin_root/bench/gen_patterns.py" keywords 1000 >"$work/compile-1000.txt"
# As many keyword lines as a configuration of just under 1 MiB holds.
python3 "$harvelin_root/bench/gen_patterns.py" keywords 150000 | head -c 1048000 | sed '$d' >"$work/compile-keywords.txt"
python3 "$harvelin_root/bench/gen_patterns.py" blank 1048000 >"$work/compile-blank.txt"
# Single lines of large repeats, whose automata have about 100,000 states.
echo '(a?){16664}' >"$work/compile-optional.txt"
echo '(?:a*){24997}b' >"$work/compile-stacked.txt"
: >"$work/compile.tsv"
for lines in 1000 keywords blank optional stacked; do
    "$bin/bench/bench_compile" "$work/compile-$lines.txt" | tail -n 1 | tr -d '\n' >>"$work/compile.tsv"
    # The whole program on the same lines, up to its first request (to a port where nothing
    # listens, which fails at once) and its end: start-up, reading, compiling.
    mkdir -p "$work/c-$lines"
    { printf '%s\n%s\n' http://127.0.0.1:9/ 0; cat "$work/compile-$lines.txt"; } >"$work/c-$lines/HarvelinConf.txt"
    : >"$work/c-$lines.t"
    for i in $(seq "$runs"); do
        (cd "$work/c-$lines" && /usr/bin/time -f '%e %M' -o "$work/c-$lines.rss" "$bin/harvelin" >/dev/null 2>&1) || true
        tail -n1 "$work/c-$lines.rss" >>"$work/c-$lines.t"
    done
    printf '\t%s\t%s\n' "$(cut -d' ' -f1 "$work/c-$lines.t" | median)" "$(cut -d' ' -f2 "$work/c-$lines.t" | sort -g | tail -n1)" >>"$work/compile.tsv"
done

echo "Scanning throughput ..."
"$bin/bench/bench_scan" "$work/site300" "$runs" "${set_args[@]}" >"$work/scan.tsv"
# The engine this one replaced, built from its commit, on the same pages in the same session.
baseline_commit=${BASELINE_COMMIT-e6baee4}
if [ -n "$baseline_commit" ]; then
    echo "Scanning throughput of the engine of $baseline_commit ..."
    build_baseline "$baseline_commit" bench_scan
    "$baseline_build/bench/bench_scan" "$work/site300" "$runs" >"$work/scan-before.tsv"
else
    : >"$work/scan-before.tsv"
fi
# section NAME FILE: the tab-separated rows of one section of bench_scan's output.
section() { awk -F'\t' -v name="$1" '/^$/ { s = "" } s == name { print } $1 == name { s = name }' "$2"; }
section pattern "$work/scan.tsv" >"$work/throughput.tsv"
section pattern "$work/scan-before.tsv" >"$work/throughput-before.tsv"
section set "$work/scan.tsv" >"$work/sets.tsv"
echo "Shapes over 1 to 16 MiB ..."
"$bin/bench/bench_shapes" "${SHAPE_SECONDS:-60}" | tail -n +2 >"$work/shapes.tsv"

echo "Large pages ..."
big_runs=${BIG_RUNS:-3}
for mb in 1 8 64; do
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
serve "$work" "$work/requests-big.log"
export http_proxy="http://127.0.0.1:$port"
for mb in 1 8 64; do
    : >"$work/t.big$mb"; : >"$work/tp.big$mb"; : >"$work/r.big$mb"; : >"$work/rss.big$mb"
    for i in $(seq "$big_runs"); do
        # The folder name is the host: the page is http://big1/big.test/ ... served as big$mb.
        config "$work/b$mb.$i" "http://big$mb/big.test/index.html" 0 "${shop_patterns[@]}"
        th=$(cd "$work/b$mb.$i" && seconds /usr/bin/time -f %M -o "$work/b$mb.$i/rss" "$bin/harvelin")
        echo "$th" >>"$work/t.big$mb"
        tail -n1 "$work/b$mb.$i/rss" >>"$work/rss.big$mb"
        if [ "$mb" = 64 ]; then
            config "$work/bp$mb.$i" "http://big$mb/big.test/index.html" 0 "${shop_patterns[@]}"
            tp=$(cd "$work/bp$mb.$i" && seconds python3 "$harvelin_root/bench/reference_crawler.py")
            cmp -s "$work/b$mb.$i"/HarvelinOutput_*.txt "$work/bp$mb.$i/HarvelinOutput_reference.txt" \
                || { echo "The reports on the 64 MB page differ" >&2; exit 1; }
            echo "$tp" >>"$work/tp.big$mb"
            ratio "$th" "$tp" >>"$work/r.big$mb"
        fi
    done
done
t_big1=$(median <"$work/t.big1"); t_big8=$(median <"$work/t.big8"); t_big64=$(median <"$work/t.big64")
tp_big64=$(median <"$work/tp.big64"); r_big64=$(median <"$work/r.big64")
rss_big64=$(sort -g "$work/rss.big64" | tail -n1)
page_big64=$(stat -c %s "$work/big64/big.test/index.html")
stop_servers

echo "Peak memory ..."
for n in 300 3000; do
    serve "$work/site$n" "$work/requests-mem$n.log"
    config "$work/m$n" http://shop.test/p0.html -1 "${shop_patterns[@]}"
    (cd "$work/m$n" && http_proxy="http://127.0.0.1:$port" /usr/bin/time -f %M -o "$work/rss$n" "$bin/harvelin" >/dev/null 2>&1)
    stop_servers
    grep -c . "$work/requests-mem$n.log" >"$work/fetched$n"
done
rss300=$(tail -n1 "$work/rss300"); rss3000=$(tail -n1 "$work/rss3000")

# goal VALUE LIMIT: whether a ratio is within its goal, or by how much it falls short.
goal() {
    if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo "met (goal: at most $2)"; else
        echo "missed by $(ratio "$1" "$2")x (goal: at most $2)"; fi
}
{
    echo "# Benchmark results"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), medians of $runs runs ($big_runs for the large pages)."
    echo
    echo "## Whole runs, paired round by round"
    echo
    echo "Each round runs harvelin, the Python reference (urllib + re, whose report must be the same"
    echo "byte for byte), \`wget -r\` (fetching only) and a bare libcurl fetcher of the URLs harvelin"
    echo "requested in that round, in its order (\`bench/bare_fetch.cpp\`, one reused handle: the"
    echo "floor), one after the other; the ratios are harvelin's time over the other's in the same"
    echo "round, median of the rounds. The server answers at once, or 1 ms late where the row says so."
    echo
    echo "| site | pages | harvelin s | Python s | wget s | bare libcurl s | harvelin / Python | harvelin / wget | harvelin / bare libcurl |"
    echo "|---|---|---|---|---|---|---|---|---|"
    echo "| shop: 20 KB pages, two hosts, three patterns | $shop_fetched | $shop_h | $shop_p | $shop_w | $shop_c | $shop_hp, $(goal "$shop_hp" 0.4) | $shop_hw, $(goal "$shop_hw" 1) | $shop_hc, $(goal "$shop_hc" 1.5) |"
    echo "| the same, 1 ms of server latency per request | $late_fetched | $late_h | $late_p | $late_w | $late_c | $late_hp, $(goal "$late_hp" 0.4) | $late_hw, $(goal "$late_hw" 1) | $late_hc, $(goal "$late_hc" 1.1) |"
    echo "| docs: 2-120 KB pages, three hosts, deep paths, links without a scheme, four patterns | $docs_fetched | $docs_h | $docs_p | $docs_w | $docs_c | $docs_hp, $(goal "$docs_hp" 0.4) | $docs_hw, $(goal "$docs_hw" 1) | $docs_hc, $(goal "$docs_hc" 1.5) |"
    echo
    echo 'Shop patterns: `[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, `\d{3}-\d{4}`, `kettle|teapot`.'
    echo 'Docs patterns: `\$\d+\.\d\d`, `<h2>[^<]*</h2>`, `[A-Z][a-z]+ [A-Z][a-z]+`, `ISBN [0-9-]{17}`.'
    echo
    echo "## Scanning throughput, MB/s, on the shop pages"
    echo
    echo "Goal: at least 10 times the plain search for every pattern. \"Before\" is the engine this"
    echo "one replaced ($baseline_commit), in the same session; it left patterns with groups to the library,"
    echo "whose speed is the plain search's."
    echo
    echo "| pattern | plain successive std::regex_search | before | harvelin | speed-up over the plain search | matches |"
    echo "|---|---|---|---|---|---|"
    awk -F'\t' 'NR == FNR { before[$1] = $3; next }
        { b = ($1 in before) ? before[$1] : "(the library)"; name = $1; gsub(/\|/, "\\|", name)
          printf "| `%s` | %s | %s | %s | %s, %s | %s |\n", name, $2, b, $3, $4, ($4 >= 10 ? "met" : "missed"), $5 }' \
        "$work/throughput-before.tsv" "$work/throughput.tsv"
    echo
    echo "The program's scan of the shop pages (the link search and the three shop patterns,"
    echo "counting included): goal at least 2 times cheaper than before."
    echo
    echo "| before s | harvelin s | before / harvelin |"
    echo "|---|---|---|"
    awk -F'\t' -v mb="$(sed -n 's/^# scanning \([0-9.]*\) MB.*/\1/p' "$work/scan.tsv")" \
        'NR == FNR { if (FNR <= 4) before += mb / $3; next } FNR <= 4 { after += mb / $3 }
         END { printf "| %.4f | %.4f | %.2f, %s |\n", before, after, before / after, (before >= 2 * after ? "met" : "missed") }' \
        "$work/throughput-before.tsv" "$work/throughput.tsv"
    echo
    echo "## Shapes that once stalled the crawl, over pages of 1 to 16 MiB"
    echo
    echo "A run of letters (or of \`abcdef,\` for \`(?:.*?,){11}P\`, of \`ab\` for the back-reference) with the"
    echo "byte the pattern waits for at its end, or missing; then shapes people write, over the"
    echo "project's own README and engine sources repeated, or over pages made like real ones (long"
    echo "runs ended by a comma, a line of code, markup with long attribute values, words); seconds"
    echo "of the successive search (best of three), each scan in a process of its own. Goals: 16 MiB"
    echo "at most 20 times 1 MiB for every pattern without back-references, at most twice the"
    echo "library's own successive search where it is linear (its time at 16 MiB, in the last"
    echo "column), and a scan's peak memory beyond the page at most 64 MiB (the backtracker's cap,"
    echo "256 MiB, for the back-reference, on one worker or four at once). \`(cut)\` marks a scan"
    echo "stopped after ${SHAPE_SECONDS:-60} s."
    echo
    echo "| pattern | 1 MiB s | 2 MiB s | 4 MiB s | 8 MiB s | 16 MiB s | 16 MiB / 1 MiB | peak beyond the page at 16 MiB, MiB | matches | the library at 16 MiB, s |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    awk -F'\t' '{ name = $1; gsub(/\|/, "\\|", name); sub(/, /, "`, ", name); if (name !~ /`/) name = name "`"
        backref = name ~ /\\1/
        ratio = backref ? "(back-reference)" : sprintf("%s, %s", $7, ($7 <= 20 ? "met" : "missed"))
        memory = sprintf("%s, %s", $8, ($8 <= (backref ? 260 : 64) ? "met" : "missed"))
        library = $10
        if ($10 ~ /^[0-9.]+$/) { split($6, ours, " "); library = sprintf("%s, %s", $10, (ours[1] <= 2 * $10 ? "met" : "missed")) }
        printf "| `%s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name, $2, $3, $4, $5, $6, ratio, memory, $9, library }' \
        "$work/shapes.tsv"
    echo
    echo "## One large link-dense page (start page only, three patterns and the links)"
    echo
    echo "| page | harvelin s | Python s | harvelin / Python | peak KB | peak / page size |"
    echo "|---|---|---|---|---|---|"
    echo "| 1 MB | $t_big1 | | | $(sort -g "$work/rss.big1" | tail -n1) | |"
    echo "| 8 MB | $t_big8 (ratio to 1 MB: $(ratio "$t_big8" "$t_big1")) | | | $(sort -g "$work/rss.big8" | tail -n1) | |"
    echo "| 64 MB | $t_big64 | $tp_big64 | $r_big64, $(goal "$r_big64" 0.25) | $rss_big64 | $(ratio "$((rss_big64 * 1024))" "$page_big64"), $(goal "$(ratio "$((rss_big64 * 1024))" "$page_big64")" 3) |"
    echo
    echo "## Many patterns"
    echo
    echo "Whole runs on the shop site as above (paired rounds, medians), with keyword lists and mixed"
    echo "shapes from \`bench/gen_patterns.py\`: the shop's own words and made-up ones; a quarter each of"
    echo "\`\\bW\\b\`, \`W \\d+\`, \`[a-z]+N@[a-z]+\\.test\` and \`(W|V) \\w+\`."
    echo
    echo "| patterns | pages | harvelin s | Python s | bare libcurl s | harvelin / Python | harvelin / bare libcurl |"
    echo "|---|---|---|---|---|---|---|"
    echo "| 20 keywords | $keywords20_fetched | $keywords20_h | $keywords20_p | $keywords20_c | $keywords20_hp | $keywords20_hc |"
    echo "| 200 keywords | $keywords200_fetched | $keywords200_h | $keywords200_p | $keywords200_c | $keywords200_hp | $keywords200_hc, $(goal "$keywords200_hc" 1.5) |"
    echo "| 20 mixed | $mixed20_fetched | $mixed20_h | $mixed20_p | $mixed20_c | $mixed20_hp | $mixed20_hc, $(goal "$mixed20_hc" 1.5) |"
    echo "| 200 mixed | $mixed200_fetched | $mixed200_h | $mixed200_p | $mixed200_c | $mixed200_hp | $mixed200_hc, $(goal "$mixed200_hc" 3) |"
    echo
    echo "Scanning throughput of each set, MB/s: over the shop pages one by one, and over one 1 MiB"
    echo "page, with one shared pass over each page for every pattern's literals, and with each"
    echo "pattern looking at the page on its own (as before). \"Sharing\": how many of the set's"
    echo "patterns take their places from the shared pass."
    echo
    echo "| patterns | shop pages, shared | shop pages, each on its own | 1 MiB page, shared | 1 MiB page, each on its own | sharing | matches |"
    echo "|---|---|---|---|---|---|---|"
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s of %s | %s |\n", $1, $3, $4, $5, $6, $7, $2, $8 }' "$work/sets.tsv"
    echo
    echo "Compiling, each in a process of its own: the library alone compiling every line (what"
    echo "validating them costs), the engine's set of them (each distinct line once, and the"
    echo "automaton of their shared literals), and the whole program up to its first request and its"
    echo "end (a start URL that fails at once). Goals: about 100,000 keyword lines within 1 s and"
    echo "300 MB; 1 MiB of blank lines within 0.5 s and 100 MB."
    echo
    echo "| lines | library s | library peak KB | engine s | engine peak KB | shared automaton bytes | harvelin s | harvelin peak KB |"
    echo "|---|---|---|---|---|---|---|---|"
    awk -F'\t' 'NR == 1 { name = "1,000 keywords" } NR == 2 { name = $1 " keywords (just under 1 MiB)" }
        NR == 3 { name = $1 " blank lines (1 MiB)" } NR == 4 { name = "`(a?){16664}`" }
        NR == 5 { name = "`(?:a*){24997}b`" }
        { printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", name, $2, $3, $4, $5, $6, $7, $8 }' "$work/compile.tsv"
    echo
    echo "## Peak memory (maximum resident set)"
    echo
    echo "| crawl | pages requested over the network | peak KB |"
    echo "|---|---|---|"
    echo "| 300 pages | $(cat "$work/fetched300") | $rss300 |"
    echo "| 3,000 pages | $(cat "$work/fetched3000") | $rss3000 (difference: $(( (rss3000 - rss300) / 1024 )) MB; goal: at most 20 MB) |"
} >"$results/latest.md"

awk -F'\t' '{ print $1 "\t" $2 "\t" $3 }' "$work/throughput.tsv" >"$work/chart.tsv"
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
