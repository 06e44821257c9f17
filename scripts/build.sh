#!/usr/bin/env bash
# Configures and builds one preset (default: release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# Let clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
