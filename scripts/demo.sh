#!/usr/bin/env bash
# Installs what is needed (as root), builds the plug-ins and the command-line host, and shows
# what a host sees of every plug-in in the build.  JOBS=N limits the parallel jobs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

veskar_install_deps
cmake -S . -B build
cmake --build build -j "$(veskar_jobs)"
./build/host/veskar info --all build/vst
