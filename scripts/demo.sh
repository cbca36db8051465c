#!/usr/bin/env bash
# Installs what is needed (as root), builds the plug-ins and the command-line host, and runs
# `veskar demo`: a demo signal through every plug-in, the files in build/demo (or the folder
# given), and the table of what each did.  JOBS=N limits the parallel jobs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh

veskar_install_deps
cmake -S . -B build
cmake --build build -j "$(veskar_jobs)"
./build/host/veskar demo "${1:-build/demo}"
