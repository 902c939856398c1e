#!/usr/bin/env bash
# Installs every system package the project builds, tests and runs with (Debian bookworm, as root).
# Safe to run again: apt skips what is already there, npm ci reuses its cache.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev clang-format
  # renders the window icon's SVG at build time
  librsvg2-bin
  # libraries
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libicu-dev nlohmann-json3-dev
  libarchive-dev libunarr-dev liblzma-dev zlib1g-dev libtomlplusplus-dev libyaml-cpp-dev
  libbrotli-dev libpng-dev libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests call to make fixtures or to compare against
  openssl curl xz-utils zip unzip tar 7zip minisign sqlite3
  gnome-keyring dbus dbus-x11 libsecret-tools xvfb xauth
  # the window tests: window manager, input and window queries, screenshots
  openbox xdotool x11-utils imagemagick
  # the emulators' Windows builds run through Wine (wine64 on amd64); the Wine tests run a Windows program
  # of the project's own, built with mingw
  wine wine64 gcc-mingw-w64-x86-64
  # WebKit's sandbox of the web process (dependencies of WebKitGTK; the window tests run bwrap too)
  bubblewrap xdg-dbus-proxy
  # front end (Node.js comes with the machine; Debian's is the fallback)
  chromium
)
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -o DPkg::Lock::Timeout=300
  apt-get install -y -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
fi

# npm from the machine may be newer than Debian's; keep whichever is on PATH.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/frontend/package-lock.json" ]; then
  (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
