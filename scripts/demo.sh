#!/usr/bin/env bash
# Installs what is missing, builds the engine and runs a short demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default >/dev/null
exec python3 scripts/demo.py build/src/quelstra-vpn
