# Shared by the scripts: install what is missing from Debian's packages, then configure and build.
# Safe to run again: nothing is installed twice and the build is incremental.

harvelin_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# Debug information of line tables and functions only: backtraces keep their names and lines, and
# the suites compile in three quarters of the time that full debug information takes.
test_build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build_packages=(g++ cmake ninja-build qtbase5-dev qtbase5-dev-tools zlib1g-dev libcurl4-openssl-dev
    libidn-dev pkg-config)
# The same sources built on Qt 6 (cmake -DHARVELIN_QT_MAJOR=6); its tools come with its headers.
qt6_packages=(qt6-base-dev)

# build DIR [CMAKE_OPTION...] [-- TARGET...]: configures DIR, then builds the named targets and
# what they need, or everything when none is named.
build() {
    local dir=$1
    shift
    local options=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    cmake -S "$harvelin_root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build "$dir" --target "$@"
    else
        cmake --build "$dir"
    fi
}

# build_baseline COMMIT TARGET...: builds the named targets of an earlier commit, in Release,
# in build-baseline/COMMIT/build, and sets $baseline_build to that folder. Each commit has a
# folder of its own, taken from git once, so benchmarks that need other targets of it share it.
build_baseline() {
    local commit=$1
    shift
    local source="$harvelin_root/build-baseline/$commit"
    if [ ! -f "$source/CMakeLists.txt" ]; then
        rm -rf "$source" && mkdir -p "$source"
        git -C "$harvelin_root" archive "$commit" | tar -x -C "$source"
    fi
    cmake -S "$source" -B "$source/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DHARVELIN_BUILD_TESTS=OFF >/dev/null
    cmake --build "$source/build" --target "$@" >/dev/null
    baseline_build="$source/build"
}

# wait_for_port FILE [SECONDS]: waits up to SECONDS (default 10) for the local server to write the
# port it listens on into FILE, then prints it.
wait_for_port() {
    local file=$1 seconds=${2:-10}
    for _ in $(seq $((seconds * 10))); do
        [ -s "$file" ] && break
        sleep 0.1
    done
    [ -s "$file" ] || { echo "The local server did not start (nothing in $file)." >&2; return 1; }
    head -n1 "$file"
}

# Qt prints "QStandardPaths: XDG_RUNTIME_DIR not set" where no login session gave the user a
# private runtime folder (containers, su, cron). A private one (mktemp makes it 0700) keeps the
# programs quiet; the caller removes it at exit ($private_runtime_dir, empty when not made).
private_runtime_dir=
ensure_runtime_dir() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
        private_runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/harvelin-runtime.XXXXXX")
        export XDG_RUNTIME_DIR=$private_runtime_dir
    fi
}

# build_sanitized [fuzz]: builds the program and its tests with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize; with "fuzz", the libFuzzer targets as well, with
# their coverage instrumentation, in build-fuzz. Sets $sanitize_dir and the sanitizers' options.
build_sanitized() {
    ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
    local flavour=-DHARVELIN_SANITIZE=ON
    sanitize_dir="$harvelin_root/build-sanitize"
    if [ "${1:-}" = fuzz ]; then
        flavour=-DHARVELIN_FUZZ=ON
        sanitize_dir="$harvelin_root/build-fuzz"
    fi
    build "$sanitize_dir" -DCMAKE_CXX_COMPILER=clang++ "$flavour" -DHARVELIN_BUILD_BENCH=OFF \
        "${test_build_flags[@]}"
    # Quiet about the suppressions it used: the tests read the programs' standard error.
    export LSAN_OPTIONS="suppressions=$harvelin_root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

# readme_table NAME FILE: puts FILE's table (all but its heading and the blank line after it)
# into the README between <!-- NAME:start --> and <!-- NAME:end -->.
readme_table() {
    python3 - "$harvelin_root/README.md" "$1" "$2" <<'PY'
import sys
readme, name, table = sys.argv[1], sys.argv[2], open(sys.argv[3]).read().split("\n", 2)[2].strip()
text = open(readme).read()
opening = "<!-- %s:start -->\n" % name
start, end = text.index(opening), text.index("<!-- %s:end -->" % name)
open(readme, "w").write(text[:start] + opening + table + "\n" + text[end:])
PY
}
