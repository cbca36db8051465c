#!/usr/bin/env bash
# Installs what is needed (as root), builds everything and runs every test.
#   ./scripts/test.sh [--build-dir DIR] [--sanitize LIST] [--only REGEX]
# --sanitize address,undefined or thread builds with those sanitizers (benchmarks off);
# --only runs just the tests whose names match. JOBS=N limits the parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

build_dir=build
sanitize=
only=
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --sanitize) sanitize=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
        *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

veskar_install_deps
jobs=$(veskar_jobs)

config=(-S . -B "$build_dir")
if [ -n "$sanitize" ]; then
    config+=(-DVESKAR_SANITIZE="$sanitize" -DVESKAR_BUILD_BENCH=OFF)
fi
cmake "${config[@]}"
cmake --build "$build_dir" -j "$jobs"

tests=(--test-dir "$build_dir" --output-on-failure -j "$jobs")
if [ -n "$only" ]; then
    tests+=(-R "$only" --no-tests=ignore)
fi
ctest "${tests[@]}" 2>&1 | tee "$build_dir/ctest.log"
