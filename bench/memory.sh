#!/usr/bin/env bash
# Peak memory of one hostile page: a gzip bomb (10 GiB of zeros in about 10 MB), a plain
# 300 MiB body, and responses whose head never ends (an endless status line, endless header
# lines, one endless header, an endless chunk-size line, a negative chunk size), each the start
# page of a run, measured as maximum resident set against a run on a tiny page. The body is cut
# at 256 MiB; the bound to hold is twice that over the baseline. Writes bench/results/memory.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

ensure_packages "${build_packages[@]}" time python3
dir="$harvelin_root/build-release"
build "$dir" -DCMAKE_BUILD_TYPE=Release -- harvelin harvelin-siteserver
ensure_runtime_dir
work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-memory.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"; [ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
unset no_proxy NO_PROXY DISPLAY

mkdir -p "$work/site/tiny.test" "$work/site/plain.test"
echo "cat" >"$work/site/tiny.test/index.html"
python3 - "$work/site/plain.test/index.html" <<'PY'
import sys
line = b"<p>A kettle for 18.00 EUR, call 555-0100 or mail sales@plain.test.</p>\n"
with open(sys.argv[1], "wb") as out:
    block = line * ((1 << 20) // len(line))
    while out.tell() < 300 << 20:
        out.write(block)
    out.truncate(300 << 20)
PY
chunked=$'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
"$dir/tests/harvelin-siteserver" --gzip-bomb http://bomb.test/ 10240 \
    --endless http://status.test/ 'HTTP/1.1 404 ' a \
    --endless http://lines.test/ $'HTTP/1.1 200 OK\r\n' $'X-Filler: a\r\n' \
    --endless http://header.test/ $'HTTP/1.1 200 OK\r\nX-Long: ' a \
    --endless http://chunk.test/ "$chunked" 1 \
    --endless http://negative.test/ "$chunked"$'-10\r\n' a \
    "$work/site" >"$work/port" &
server=$!
# Compressing the bomb takes the server a while before it listens.
export http_proxy="http://127.0.0.1:$(wait_for_port "$work/port" 60)"

# Short matches only: a repeat that runs over megabytes costs its own deep stack (README,
# Limits), which is not what this measures.
eight_patterns='cat
kettle|teapot
\d{3}-\d{4}
\d+\.\d\d EUR
[a-z]{1,20}@[a-z]{1,20}\.test
mail
<p>
zz'

peak() { # peak NAME START PATTERNS -> maximum resident KB of one run, start page only
    mkdir -p "$work/$1"
    printf '%s\n0\n%s\n' "$2" "$3" >"$work/$1/HarvelinConf.txt"
    # A failed start page ends the run with status 1; the failure is what is measured.
    (cd "$work/$1" && /usr/bin/time -f '%M %e' -o "$work/$1.rss" "$dir/harvelin" 2>"$work/$1.err" || true)
    tail -n1 "$work/$1.rss" | cut -d' ' -f1
}

# How the start page ended, as standard error says it: its reason, or "fetched".
ending() {
    sed -n 's/^Failed: [^ ]* (\(.*\))$/\1/p' "$work/$1.err" | sed 's/; through the proxy.*//' | grep . || echo fetched
}
seconds() { tail -n1 "$work/$1.rss" | cut -d' ' -f2; }

base=$(peak tiny http://tiny.test/ cat)
bomb=$(peak bomb http://bomb.test/ cat)
bomb8=$(peak bomb8 http://bomb.test/ "$eight_patterns")
plain=$(peak plain http://plain.test/ cat)
plain8=$(peak plain8 http://plain.test/ "$eight_patterns")
status=$(peak status http://status.test/ cat)
lines=$(peak lines http://lines.test/ cat)
header=$(peak header http://header.test/ cat)
chunk=$(peak chunk http://chunk.test/ cat)
negative=$(peak negative http://negative.test/ cat)
bound=$((512 * 1024))
row() { # row TEXT NAME KB
    echo "| $1 | $3 | $(( ($3 - base) / 1024 )) | $( [ $(($3 - base)) -le $bound ] && echo yes || echo NO ) | $(seconds "$2") | $(ending "$2") |"
}
{
    echo "# Peak memory of one hostile page"
    echo
    echo "Measured $(date -u +%Y-%m-%d) with \`bash bench/memory.sh\`, maximum resident set by /usr/bin/time."
    echo "The bound: twice the 256 MiB cut (512 MiB) over the tiny page's run."
    echo
    echo "| start page | peak KB | MiB over the tiny page | within the bound | seconds | how it ended |"
    echo "|---|---|---|---|---|---|"
    echo "| tiny page (the baseline), one pattern | $base | 0 | yes | $(seconds tiny) | $(ending tiny) |"
    row "gzip bomb, 10 GiB inflated from about 10 MB, one pattern" bomb "$bomb"
    row "the same bomb, eight patterns" bomb8 "$bomb8"
    row "plain 300 MiB body, one pattern" plain "$plain"
    row "the same body, eight patterns" plain8 "$plain8"
    row "endless status line (\`HTTP/1.1 404 aaa...\`)" status "$status"
    row "endless header lines" lines "$lines"
    row "one endless header" header "$header"
    row "endless chunk-size line" chunk "$chunk"
    row "negative chunk size (\`-10\`)" negative "$negative"
} >"$harvelin_root/bench/results/memory.md"
# The README shows the table between its two markers.
readme_table memory "$harvelin_root/bench/results/memory.md"
cat "$harvelin_root/bench/results/memory.md"
grep -h . "$work"/*.err | grep -v '^Done' || true
