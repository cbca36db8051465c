# Sourced by the other scripts: the Debian packages the build and the tests need.
# shellcheck shell=bash

# Without these nothing builds or tests (the command-line host reads and writes audio files with
# libsndfile, measures loudness with libebur128, reads and writes JSON with nlohmann-json and
# draws `veskar plot` with PLplot's cairo driver and a font; the tests read PNG with libpng; the
# LV2 edition builds against lv2-dev and is tested through lilv and the LV2 tools: lilv-utils for
# lv2ls, lv2info and lv2apply, sordi for sord_validate).
VESKAR_REQUIRED_PACKAGES=(cmake g++ make pkg-config binutils libgtest-dev libgmock-dev libsndfile1-dev
                          libebur128-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo fonts-dejavu-core
                          libpng-dev lv2-dev liblilv-dev lilv-utils sordi)
# The benchmarks with their VST 2 and LV2 peers, the third-party plug-in that the side-by-side
# and unit tests load, the JSON schema check (python3-jsonschema), the GNU parallel example of
# veskar's batch rendering and the browser that opens the demo's page.
VESKAR_OPTIONAL_PACKAGES=(libbenchmark-dev dpf-plugins-vst python3-jsonschema parallel x42-plugins lsp-plugins-lv2 lsp-plugins-vst zam-plugins
                          chromium)
# The second compiler CI builds with, and its sanitizer and fuzzer run-time libraries.
VESKAR_CLANG_PACKAGES=(clang libclang-rt-14-dev)

veskar_missing() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

# Installs what is missing when run as root; otherwise says what to install, and stops if the
# build could not work without it.
veskar_install_deps() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "note: not a Debian system; make sure CMake, g++, GoogleTest and GoogleMock are installed" >&2
        return 0
    fi
    local required optional
    mapfile -t required < <(veskar_missing "${VESKAR_REQUIRED_PACKAGES[@]}")
    mapfile -t optional < <(veskar_missing "${VESKAR_OPTIONAL_PACKAGES[@]}")
    local all=("${required[@]}" "${optional[@]}")
    [ "${#all[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        if [ "${#required[@]}" -gt 0 ]; then
            apt-get install -y --no-install-recommends "${required[@]}"
        fi
        # An optional package that cannot be had leaves its part out; the build goes on.
        if [ "${#optional[@]}" -gt 0 ] && ! apt-get install -y --no-install-recommends "${optional[@]}"; then
            echo "note: ${optional[*]} could not all be installed; the benchmarks or the" \
                 "side-by-side test with a third-party plug-in may be left out" >&2
        fi
        return 0
    fi
    if [ "${#required[@]}" -gt 0 ]; then
        echo "missing packages: ${all[*]}" >&2
        echo "install them with:  sudo apt-get install --no-install-recommends ${all[*]}" >&2
        return 1
    fi
    echo "note: ${optional[*]} not installed (sudo apt-get install ${optional[*]});" \
         "the benchmarks, the side-by-side test with a third-party plug-in or the demo page test will be left out" >&2
}

veskar_jobs() {
    echo "${JOBS:-$(nproc)}"
}
