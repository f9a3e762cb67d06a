#!/usr/bin/env bash
# Takes pictures of the real window under a virtual X server: once while it crawls the
# bundled example (the label shows the budget left), once without a configuration file (the
# error text). Writes docs/window-crawling.png and docs/window-missing-configuration.png.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ -z "${HARVELIN_IN_XVFB:-}" ]; then
    ensure_packages "${build_packages[@]}" xvfb xauth imagemagick x11-utils fonts-dejavu-core
    build "$harvelin_root/build"
    exec env HARVELIN_IN_XVFB=1 xvfb-run -a -s "-screen 0 1024x300x24" bash "${BASH_SOURCE[0]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-shots.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
docs="$harvelin_root/docs"
mkdir -p "$docs" "$work/crawl" "$work/empty"

shoot() { # shoot FILE: the window titled Harvelin, without the rest of the screen
    local id
    for _ in $(seq 50); do
        id=$(xwininfo -root -tree | awk '/"Harvelin"/ { print $1; exit }')
        [ -n "$id" ] && break
        sleep 0.1
    done
    import -window "$id" "$1"
    echo "Wrote $1 ($(identify -format '%wx%h' "$1"))"
}

# Each page is answered a second late, so the crawl lasts long enough to be seen.
"$harvelin_root/build/tests/harvelin-siteserver" --delay 1000 "$harvelin_root/examples/site" \
    "$work/requests.log" >"$work/port" &
port=$(wait_for_port "$work/port")
cp "$harvelin_root/examples/HarvelinConf.txt" "$work/crawl/"
(cd "$work/crawl" && env -u no_proxy -u NO_PROXY http_proxy="http://127.0.0.1:$port" \
    "$harvelin_root/build/harvelin" 2>/dev/null) &
crawler=$!
# Three requests seen: the start page and the first page of level 1 have been handled.
for _ in $(seq 100); do [ "$(grep -c . "$work/requests.log" 2>/dev/null || echo 0)" -ge 3 ] && break; sleep 0.1; done
sleep 0.3
shoot "$docs/window-crawling.png"
kill $crawler

(cd "$work/empty" && "$harvelin_root/build/harvelin" 2>/dev/null) &
empty=$!
sleep 1
shoot "$docs/window-missing-configuration.png"
kill $empty
