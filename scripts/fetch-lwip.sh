#!/usr/bin/env bash
# Fetches lwIP 2.1.3's source from Debian's source archive into $1, without
# touching the machine's apt configuration. apt checks the downloaded files
# against the archive's signed index; any Debian revision of 2.1.3 is taken
# (a point release may replace the revision), and the build then checks each
# upstream file it uses against the checksums in cmake/lwip-2.1.3.sha256.
set -euo pipefail
dest="$1"
mkdir -p "$dest/apt/parts" "$dest/apt/lists/partial" "$dest/dl"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$dest/apt/parts/lwip-src.list"
opts=(-o "Dir::Etc::SourceParts=$dest/apt/parts" -o "Dir::Etc::SourceList=/dev/null"
      -o "Dir::State::Lists=$dest/apt/lists" -o "APT::Sandbox::User=$(id -un)" -q)
apt-get "${opts[@]}" update >/dev/null
rm -f "$dest"/dl/*
(cd "$dest/dl" && apt-get "${opts[@]}" source --download-only lwip >/dev/null)
shopt -s nullglob
orig=("$dest"/dl/lwip_2.1.3+*.orig.tar.xz "$dest"/dl/lwip_2.1.3.orig.tar.xz)
if [ ${#orig[@]} -eq 0 ]; then
  echo "Debian's lwip source is not version 2.1.3: $(ls "$dest/dl")" >&2
  exit 1
fi
rm -rf "$dest/src" && mkdir -p "$dest/src"
tar -C "$dest/src" -xf "${orig[0]}"
test -f "$dest/src/lwip-2.1.3/src/core/tcp.c"
