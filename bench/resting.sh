#!/usr/bin/env bash
# Resting memory across pages whose scans once ran a worker's stack out: pattern
# ([a-z0-9._]+)@([a-z]+)\.com over six pages of a million addresses each, then 20 MiB of letters
# (a long attempt for a backtracking matcher). The resident set is read from /proc once each
# page is handled, told by the requests the program makes (see resting below). The same crawl
# is run with the engine this one replaced (built from BASELINE_COMMIT, default e6baee4; empty to skip), whose
# abandoned scans kept their memory. Writes bench/results/resting.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

ensure_packages "${build_packages[@]}" python3
dir="$harvelin_root/build-release"
build "$dir" -DCMAKE_BUILD_TYPE=Release -- harvelin harvelin-siteserver
baseline_commit=${BASELINE_COMMIT-e6baee4}
if [ -n "$baseline_commit" ]; then
    build_baseline "$baseline_commit" harvelin
fi
ensure_runtime_dir
work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-resting.XXXXXX")
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"; [ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
unset no_proxy NO_PROXY DISPLAY

pages=6
python3 - "$work/site/m.test" "$pages" <<'PY'
import os, sys
folder, pages = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
letters = b"q" * (20 << 20)
for i in range(1, pages + 1):
    with open(os.path.join(folder, "p%d.html" % i), "wb") as out:
        out.write(b"http://m.test/p%d.html\n" % (i + 1))
        out.write(b"".join(b"user%d@mail.com " % n for n in range(1000000)))
        out.write(letters)
with open(os.path.join(folder, "p%d.html" % (pages + 1)), "wb") as out:
    out.write(b"http://m.test/p%d.html\n" % (pages + 2))
with open(os.path.join(folder, "p%d.html" % (pages + 2)), "wb") as out:
    out.write(b"end\n")
PY
# Each answer waits 200 ms, so the program is still there to be read after its last request.
"$dir/tests/harvelin-siteserver" --delay 200 "$work/site" "$work/requests.log" >"$work/port" &
server=$!
export http_proxy="http://127.0.0.1:$(wait_for_port "$work/port")"

# resting BINARY NAME LATER: runs the crawl; prints the resident MiB once each of the six pages
# is handled. A program that asks for the next page only once a page is handled is read when
# page k + 1 is requested (LATER 0); one that asks for it as soon as page k's body is in, and
# scans meanwhile, when page k + 2 is requested (LATER 1): by then page k is handled and page
# k + 1's body is in. Two tiny pages after the six give both their last reading.
resting() {
    local binary=$1 name=$2 later=$3 seen=1 count pid rss
    mkdir -p "$work/$name"
    : >"$work/requests.log"
    printf '%s\n%s\n%s\n' http://m.test/p1.html -1 '([a-z0-9._]+)@([a-z]+)\.com' \
        >"$work/$name/HarvelinConf.txt"
    (cd "$work/$name" && exec "$binary" >/dev/null 2>"$work/$name.err") &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        count=$(grep -c . "$work/requests.log" || true)
        [ "$count" -gt "$seen" ] || { sleep 0.02; continue; }
        rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
        # Requests that came close together (the tiny pages) share one reading.
        while [ "$seen" -lt "$count" ]; do
            seen=$((seen + 1))
            if [ "$seen" -gt $((1 + later)) ] && [ "$seen" -le $((pages + 1 + later)) ]; then
                echo $(( ${rss:-0} / 1024 ))
            fi
        done
        sleep 0.02
    done
    wait "$pid" || true
}

echo "Resting memory with this engine ..."
ours=$(resting "$dir/harvelin" ours 1 | tr '\n' ' ')
before=
if [ -n "$baseline_commit" ]; then
    echo "Resting memory with the engine of $baseline_commit ..."
    before=$(resting "$baseline_build/harvelin" before 0 | tr '\n' ' ')
fi

out="$harvelin_root/bench/results/resting.md"
{
    echo "Measured $(date -u +%Y-%m-%d) with \`bash bench/resting.sh\`: resident MiB once each page"
    echo "is handled, pattern \`([a-z0-9._]+)@([a-z]+)\\.com\`, pages of a million addresses and"
    echo "then 20 MiB of letters. This program requests the next page while it scans one, so it"
    echo "also holds the next page's body (about 38 MiB) at each reading; the one before did not,"
    echo "and it lost each page's matches at the stack overflow, whose memory it never gave back."
    echo
    echo "| engine | after page 1 | 2 | 3 | 4 | 5 | 6 |"
    echo "|---|---|---|---|---|---|---|"
    echo "| this one | ${ours// / | }"
    [ -z "$before" ] || echo "| the one before ($baseline_commit: the library on 1 GiB stacks) | ${before// / | }"
} >"$out"
sed -i 's/ | $/ |/' "$out"
python3 - "$harvelin_root/README.md" "$out" <<'PY'
import sys
readme, table = sys.argv[1], open(sys.argv[2]).read().strip()
text = open(readme).read()
start, end = text.index("<!-- resting:start -->\n"), text.index("<!-- resting:end -->")
open(readme, "w").write(text[:start] + "<!-- resting:start -->\n" + table + "\n" + text[end:])
PY
cat "$out"
