#!/usr/bin/env bash
# Builds a Release binary, installs it into a scratch DESTDIR and checks the installed files,
# then makes the Debian package (build-package/harvelin_*.deb). --install installs it as well.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${build_packages[@]}" dpkg-dev file lintian
dir="$harvelin_root/build-package"
# Debian's hardening flags, all of them: fortified functions, stack protector, full RELRO.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHARVELIN_BUILD_TESTS=OFF \
    -DHARVELIN_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"

stage=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-install.XXXXXX")
trap 'rm -rf "$stage"; [ -z "$private_runtime_dir" ] || rm -rf "$private_runtime_dir"' EXIT
DESTDIR="$stage" cmake --install "$dir" >/dev/null
for file in usr/bin/harvelin usr/share/applications/harvelin.desktop \
    usr/share/icons/hicolor/scalable/apps/harvelin.svg; do
    [ -s "$stage/$file" ] || { echo "missing after install: /$file" >&2; exit 1; }
done
[ -x "$stage/usr/bin/harvelin" ] || { echo "/usr/bin/harvelin is not executable" >&2; exit 1; }
grep -qx 'Exec=harvelin' "$stage/usr/share/applications/harvelin.desktop"
echo "Installed files are in place: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"

rm -f "$dir"/harvelin_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
package=$(ls "$dir"/harvelin_*.deb)
echo "Package: $package"
dpkg-deb --field "$package" Package Version Depends
# Only the maintainer's address is left to the owners (bogus-mail-host): it fails nothing here.
lintian --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$package" \
    || { echo "lintian found problems in $package" >&2; exit 1; }
echo "lintian: clean but for the placeholder maintainer address"

# With --install: install it, through sudo only when not run as root.
if [ "${1:-}" = "--install" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package"
    echo "Installed: $(command -v harvelin) ($(harvelin --version))"
fi

# With --try: install the package as a user would and run the installed program as cron would,
# with no display at all: from an empty directory it must end at once with the missing-file
# error and its status, and create nothing; beside a configuration it must crawl. Then remove it.
if [ "${1:-}" = "--try" ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
    ensure_runtime_dir
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-try.XXXXXX")
    mkdir "$scratch/empty" "$scratch/run"
    unattended() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 30 /usr/bin/harvelin; }
    status=0
    (cd "$scratch/empty" && unattended 2>"$scratch/empty.err") || status=$?
    leftovers=$(ls -A "$scratch/empty")
    echo "cat cat" >"$scratch/run/start.html"
    printf 'file://%s\n0\ncat\n' "$scratch/run/start.html" >"$scratch/run/HarvelinConf.txt"
    crawled=0
    (cd "$scratch/run" && unattended 2>"$scratch/run.err") || crawled=$?
    report=$(cat "$scratch"/run/HarvelinOutput_*.txt 2>/dev/null || true)
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq harvelin >/dev/null
    if [ "$status" -ne 3 ] || [ -n "$leftovers" ] || ! grep -q "Error: file HarvelinConf.txt dosen't exist." "$scratch/empty.err"; then
        echo "Without a configuration the installed program did not end with status 3 and its error (status $status, files: $leftovers):" >&2
        cat "$scratch/empty.err" >&2
        exit 1
    fi
    if [ "$crawled" -ne 0 ] || [ "$(printf '%s\n' "$report" | tail -n1)" != END ]; then
        echo "The installed program did not crawl a start page (status $crawled):" >&2
        cat "$scratch/run.err" >&2
        exit 1
    fi
    rm -rf "$scratch"
    echo "The installed program runs without a display: it ends with status 3 from an empty directory, and crawls beside a configuration."
fi
