#!/usr/bin/env bash
# Installs what is needed (as root), builds everything and runs every test.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: ./scripts/test.sh [--build-dir DIR] [--sanitize LIST] [--only REGEX] [--werror]
Installs the packages the build needs (as root), builds everything and runs the tests.
  --build-dir DIR   build folder (default: build)
  --sanitize LIST   build with these sanitizers, e.g. address,undefined or thread
                    (the benchmarks are then left out); without it, a plain build
  --only REGEX      run only the tests whose names match; it is an error if none does
  --werror          treat compiler warnings as errors (CI does)
Each run sets every one of these modes, so a build folder never keeps one from an earlier run.
JOBS=N limits the parallel jobs (default: all cores).
USAGE
}
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

build_dir=build
sanitize=
only=
werror=OFF
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --sanitize) sanitize=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --werror) werror=ON; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "test.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

veskar_install_deps
jobs=$(veskar_jobs)

bench=ON
[ -n "$sanitize" ] && bench=OFF
config=(-S . -B "$build_dir" -DVESKAR_SANITIZE="$sanitize" -DVESKAR_BUILD_BENCH="$bench" -DVESKAR_WERROR="$werror")
cmake "${config[@]}"
cmake --build "$build_dir" -j "$jobs"

tests=(--test-dir "$build_dir" --output-on-failure -j "$jobs")
if [ -n "$only" ]; then
    tests+=(-R "$only" --no-tests=error)
fi
ctest "${tests[@]}" 2>&1 | tee "$build_dir/ctest.log"
