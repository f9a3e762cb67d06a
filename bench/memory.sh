#!/usr/bin/env bash
# Peak memory of one hostile page: a gzip bomb (10 GiB of zeros in about 10 MB) and a plain
# 300 MiB body, each the start page of a run, measured as maximum resident set against a run
# on a tiny page. The body is cut at 256 MiB; the bound to hold is twice that over the baseline.
# Writes bench/results/memory.md.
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
"$dir/tests/harvelin-siteserver" --gzip-bomb http://bomb.test/ 10240 "$work/site" >"$work/port" &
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
    (cd "$work/$1" && /usr/bin/time -f %M -o "$work/$1.rss" "$dir/harvelin" 2>"$work/$1.err")
    tail -n1 "$work/$1.rss"
}

base=$(peak tiny http://tiny.test/ cat)
bomb=$(peak bomb http://bomb.test/ cat)
bomb8=$(peak bomb8 http://bomb.test/ "$eight_patterns")
plain=$(peak plain http://plain.test/ cat)
plain8=$(peak plain8 http://plain.test/ "$eight_patterns")
bound=$((512 * 1024))
row() { echo "| $1 | $2 | $(( ($2 - base) / 1024 )) | $( [ $(($2 - base)) -le $bound ] && echo yes || echo NO ) |"; }
{
    echo "# Peak memory of one hostile page"
    echo
    echo "Measured $(date -u +%Y-%m-%d) with \`bash bench/memory.sh\`, maximum resident set by /usr/bin/time."
    echo "The bound: twice the 256 MiB cut (512 MiB) over the tiny page's run."
    echo
    echo "| start page | peak KB | MiB over the tiny page | within the bound |"
    echo "|---|---|---|---|"
    echo "| tiny page (the baseline), one pattern | $base | 0 | yes |"
    row "gzip bomb, 10 GiB inflated from about 10 MB, one pattern" "$bomb"
    row "the same bomb, eight patterns" "$bomb8"
    row "plain 300 MiB body, one pattern" "$plain"
    row "the same body, eight patterns" "$plain8"
} >"$harvelin_root/bench/results/memory.md"
# The README shows the table between its two markers.
python3 - "$harvelin_root/README.md" "$harvelin_root/bench/results/memory.md" <<'PY'
import sys
readme, table = sys.argv[1], open(sys.argv[2]).read().split("\n", 2)[2].strip()
text = open(readme).read()
start, end = text.index("<!-- memory:start -->\n"), text.index("<!-- memory:end -->")
open(readme, "w").write(text[:start] + "<!-- memory:start -->\n" + table + "\n" + text[end:])
PY
cat "$harvelin_root/bench/results/memory.md"
grep -h . "$work"/bomb.err "$work"/plain.err | grep -v '^Done' || true
