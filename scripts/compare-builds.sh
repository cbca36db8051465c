#!/usr/bin/env bash
# Builds the plug-ins of another revision beside this tree's and runs the same sessions through
# both (veskar_compare_builds): output bits, read-backs, display texts and delays must agree.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: ./scripts/compare-builds.sh [--build-dir DIR] [REV]
Builds the plug-ins of git revision REV (default: main) in DIR/other (default DIR: build-compare)
and this tree's in DIR/this, then runs the benchmark signals and long random sessions through
both. Exits 0 when every plug-in behaves bit for bit alike.
USAGE
}

cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

build_dir=build-compare
rev=main
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "compare-builds.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) rev=$1; shift ;;
    esac
done

jobs=$(veskar_jobs)
rm -rf "$build_dir/other-src"
mkdir -p "$build_dir/other-src"
git archive "$rev" | tar -x -C "$build_dir/other-src"
cmake -S "$build_dir/other-src" -B "$build_dir/other" -DVESKAR_BUILD_TESTS=OFF -DVESKAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir/other" -j "$jobs" --target plugins >/dev/null
cmake -S . -B "$build_dir/this" -DVESKAR_BUILD_TESTS=OFF -DVESKAR_BUILD_BENCH=ON -DVESKAR_SANITIZE= >/dev/null
cmake --build "$build_dir/this" -j "$jobs" --target plugins veskar_compare_builds >/dev/null
"$build_dir/this/bench/veskar_compare_builds" "$build_dir/other/vst" "$build_dir/this/vst"
