#!/usr/bin/env bash
# Crawls at network latency: a 300-page site of two hosts whose server answers every request
# 50 ms late (bench/latency_server.py, a thread per connection, all through it as the proxy),
# crawled by harvelin with 1, 4 and 16 requests in flight (HARVELIN_PARALLEL), by wget -r and by
# wget2 -r with 16 threads, paired round by round: wall time, peak memory (maximum resident set),
# the requests the server saw and the most it held at once. Writes its section of
# bench/results/latest.md and the README's table.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

runs=${RUNS:-5}
delay=${DELAY_MS:-50}
ensure_packages "${build_packages[@]}" wget wget2 time bc python3 curl
build "$harvelin_root/build-release" -DCMAKE_BUILD_TYPE=Release -DHARVELIN_BUILD_TESTS=ON
bin="$harvelin_root/build-release"
results="$harvelin_root/bench/results"
mkdir -p "$results"
work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-latency.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
unset no_proxy NO_PROXY DISPLAY

python3 "$harvelin_root/bench/gen_site.py" "$work/site" 300 >/dev/null
python3 "$harvelin_root/bench/latency_server.py" "$work/site" "$delay" >"$work/port" &
server=$!
port=$(wait_for_port "$work/port")
export http_proxy="http://127.0.0.1:$port"
start=http://shop.test/p0.html
patterns=('[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}' '\d{3}-\d{4}' 'kettle|teapot')

# What the server saw since the last question: "most-at-once requests".
peak() { curl -s -x "$http_proxy" http://control.test/peak; }

# timed NAME DIR COMMAND...: runs the command in DIR, appends "seconds peak-KB most requests" to
# $work/NAME.
timed() {
    local name=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    peak >/dev/null
    local before after
    before=$(date +%s.%N)
    (cd "$dir" && /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>"$dir/errors") || true
    after=$(date +%s.%N)
    echo "$(echo "$after - $before" | bc -l) $(cat "$dir/rss") $(peak)" >>"$work/$name"
}

crawlers=(h1 h4 h16 wget wget2 one1 one2)
for i in $(seq "$runs"); do
    for n in 1 4 16; do
        dir="$work/h$n-$i"
        mkdir -p "$dir"
        printf '%s\n' "$start" -1 "${patterns[@]}" >"$dir/HarvelinConf.txt"
        timed "h$n" "$dir" env HARVELIN_PARALLEL="$n" "$bin/harvelin"
    done
    # Every report of the round is the same, byte for byte.
    for n in 4 16; do
        cmp -s "$work"/h1-"$i"/HarvelinOutput_*.txt "$work"/h"$n"-"$i"/HarvelinOutput_*.txt \
            || { echo "The report at $n differs from the one at 1 in round $i." >&2; exit 1; }
    done
    timed wget "$work/wget-$i" wget -r -l inf -H --domains=shop.test,blog.test -e robots=off -q "$start"
    timed wget2 "$work/wget2-$i" wget2 -r -l 0 -H --domains=shop.test,blog.test --robots=off \
        --max-threads=16 -q "$start"
    # The start page alone: what starting the program and ending it cost beside one request.
    mkdir -p "$work/one1-$i"
    printf '%s\n' "$start" 0 "${patterns[@]}" >"$work/one1-$i/HarvelinConf.txt"
    timed one1 "$work/one1-$i" env HARVELIN_PARALLEL=16 "$bin/harvelin"
    timed one2 "$work/one2-$i" wget2 --max-threads=16 -q -O /dev/null "$start"
done

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
most() { awk 'BEGIN { m = 0 } $3 > m { m = $3 } END { print m }' "$work/$1"; }
# Per round, one crawler's time over another's, and the median of those.
paired() { paste -d' ' "$work/$1" "$work/$2" | awk '{ printf "%.3f\n", $1 / $5 }' | median; }
goal() { # goal VALUE LIMIT
    if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo "met (goal: at most $2)"; else echo "missed (goal: at most $2)"; fi
}

section="$work/section.md"
{
    echo "## Crawls at network latency"
    echo
    echo "Measured $(date -u +%F) on $(nproc) cores, medians of $runs rounds; in each round the"
    echo "crawls below run one after the other against the same server, which answers every request"
    echo "${delay} ms late with a thread per connection (\`bench/latency_server.py\`) and plays both"
    echo "hosts of the 300-page shop site as the proxy. Peak memory is the maximum resident set;"
    echo "\"most at once\" is the most requests the server held at one moment, over all rounds."
    echo "harvelin's reports at 4 and 16 are byte for byte its report at 1, in every round."
    echo
    echo "| crawler | whole run s | peak KB | requests | most at once | per request ms |"
    echo "|---|---|---|---|---|---|"
    for name in "${crawlers[@]}"; do
        case $name in
            h*) label="harvelin, HARVELIN_PARALLEL=${name#h}" ;;
            wget) label='`wget -r` (one at a time)' ;;
            wget2) label='`wget2 -r --max-threads=16`' ;;
            one1) label='harvelin, the start page alone (budget 0)' ;;
            one2) label='`wget2`, the start page alone' ;;
        esac
        t=$(column "$name" 1)
        r=$(column "$name" 4)
        kb=$(column "$name" 2)
        echo "| $label | $t | ${kb%.*} | ${r%.*} | $(most "$name") | $(echo "scale=1; 1000 * $t / $r" | bc -l) |"
    done
    echo
    h1w=$(paired h1 wget)
    h16w2=$(paired h16 wget2)
    echo "- harvelin at 1 over wget, paired: $h1w, $(goal "$h1w" 1.1)."
    echo "- harvelin at 16 over wget2 with 16 threads, paired: $h16w2, $(goal "$h16w2" 1)."
    echo "- the start page alone, harvelin over wget2, paired: $(paired one1 one2): what starting"
    echo "  and ending the program costs beside one request, against the same server."
    for n in 1 4 16; do
        m=$(most "h$n")
        echo "- harvelin at $n: the server held at most $m at once, $(goal "$m" "$n")."
    done
} >"$section"

# The section replaces its earlier self in latest.md, or follows the rest.
python3 - "$results/latest.md" "$section" <<'PY'
import sys
path, section = sys.argv[1], open(sys.argv[2]).read()
text = open(path).read()
title = "## Crawls at network latency"
if title in text:
    start = text.index(title)
    end = text.find("\n## ", start + 1)
    text = text[:start] + section + ("" if end < 0 else text[end:])
else:
    text = text.rstrip("\n") + "\n\n" + section
open(path, "w").write(text)
PY
# The README's speed section shows the same table, between its markers.
readme_table latency "$section"
cat "$section"
