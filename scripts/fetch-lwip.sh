#!/usr/bin/env bash
# Fetches lwIP's source from Debian's source archive into $1, without
# touching the machine's apt configuration. apt checks the downloaded files
# against the archive's signed index.
set -euo pipefail
dest="$1"
mkdir -p "$dest/apt/parts" "$dest/apt/lists/partial" "$dest/dl"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$dest/apt/parts/lwip-src.list"
opts=(-o "Dir::Etc::SourceParts=$dest/apt/parts" -o "Dir::Etc::SourceList=/dev/null"
      -o "Dir::State::Lists=$dest/apt/lists" -o "APT::Sandbox::User=$(id -un)" -q)
apt-get "${opts[@]}" update >/dev/null
(cd "$dest/dl" && apt-get "${opts[@]}" source --download-only lwip=2.1.3+dfsg1-2 >/dev/null)
rm -rf "$dest/src" && mkdir -p "$dest/src"
tar -C "$dest/src" -xf "$dest"/dl/lwip_2.1.3+dfsg1.orig.tar.xz
test -f "$dest/src/lwip-2.1.3/src/core/tcp.c"
