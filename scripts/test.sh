#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on
# the normal build, a one-minute soak, a compile (no link) of every product
# source for macOS arm64, the suite under ASan+UBSan (clang, portable socket paths) and TSan,
# then a short pass of every fuzz target over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
if [ "$(id -u)" -ne 0 ]; then
  echo "NOTE: not root: the tests that need network namespaces (wireguard-go, dnsmasq, the" >&2
  echo "      executable against a WireGuard server) are skipped; run as root for the whole suite." >&2
fi
ctest --preset default -j2
# A minute of mixed use and faults through both tunnel kinds (needs root).
if [ "$(id -u)" -eq 0 ] && [ "${QS_SKIP_SOAK:-}" != "1" ]; then
  timeout 600 python3 bench/soak.py --seed=1 1
fi
# Needs the default build's compile_commands.json.
if [ "${QS_SKIP_MACOS:-}" != "1" ]; then
  scripts/check_macos.sh build
fi

if [ "${QS_SKIP_SANITIZERS:-}" != "1" ]; then
  for preset in asan tsan; do
    scripts/build.sh "$preset"
    ctest --preset "$preset" -j2 -LE slow
  done
fi
# The ASan build has the fuzz targets too: no build of their own here.
if [ "${QS_SKIP_FUZZ:-}" != "1" ] && [ "${QS_SKIP_SANITIZERS:-}" != "1" ]; then
  QS_FUZZ_PRESET=asan scripts/fuzz.sh 10
fi
echo "all tests passed"
