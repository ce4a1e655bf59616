#!/usr/bin/env bash
# Takes a fresh Debian 12 machine (as root) to a built add-on.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates \
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev openssl libre2-dev \
  libcurl4-openssl-dev libarchive-dev liblzma-dev libmimalloc-dev \
  libgtest-dev googletest \
  chromium firefox-esr ffmpeg xvfb procps
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "scripts/setup.sh: kestrune needs Node.js 20 or newer, found $(node --version): install it and run this again" >&2
  exit 1
fi

npm ci --no-audit --no-fund

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
