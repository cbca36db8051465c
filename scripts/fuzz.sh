#!/usr/bin/env bash
# Builds every plug-in and the fuzzer with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, writes each plug-in's seed sessions and fuzzes each plug-in in turn.
#   ./scripts/fuzz.sh [--build-dir DIR] [--seconds N] [--only NAME]
# N seconds per plug-in (default 25). A finding stops the script; the input that caused it is
# kept as DIR/findings/<plug-in>-crash-... and replays with
#   VESKAR_FUZZ_PLUGIN=DIR/vst/<plug-in>.so DIR/tests/fuzz/plugin_fuzzer <that file>
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

build_dir=build-fuzz
seconds=25
only=
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
        *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

veskar_install_deps
mapfile -t missing < <(veskar_missing "${VESKAR_CLANG_PACKAGES[@]}")
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    elif ! command -v "${CXX:-clang++}" >/dev/null 2>&1; then
        echo "fuzz.sh: needs clang and libFuzzer: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
fi
jobs=$(veskar_jobs)
CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -DVESKAR_BUILD_FUZZ=ON -DVESKAR_SANITIZE=address,undefined \
    -DVESKAR_BUILD_TESTS=OFF -DVESKAR_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$jobs" --target plugin_fuzzer make_corpus

mkdir -p "$build_dir/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for so in "$build_dir"/vst/*.so; do
    name=$(basename "$so" .so)
    [ -n "$only" ] && [ "$name" != "$only" ] && continue
    corpus="$build_dir/corpus/$name"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    "$build_dir/tests/fuzz/make_corpus" "$so" "$corpus"
    echo "fuzz: $name for $seconds s"
    log="$build_dir/findings/$name.log"
    status=0
    VESKAR_FUZZ_PLUGIN="$so" "$build_dir/tests/fuzz/plugin_fuzzer" "$corpus" \
        -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$build_dir/findings/$name-" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|plugin_fuzzer:|==[0-9]+==|SUMMARY|    #[0-9]+ )' "$log" || true
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $name failed (exit $status); inputs in $build_dir/findings" >&2
        exit 1
    fi
done
echo "fuzz: no findings"
