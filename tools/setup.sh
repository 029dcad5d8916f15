#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on Debian 12.
# Idempotent: asks apt only when a package is missing, npm only when
# playwright-core is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake pkg-config clang-format git ca-certificates
  libboost-dev libboost-system-dev libssl-dev
  libnice-dev libglib2.0-dev libusrsctp-dev
  libturbojpeg0-dev libopenh264-dev
  nlohmann-json3-dev libcurl4-openssl-dev libzip-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev libxfixes-dev
  libsystemd-dev
  libgtk-3-dev libdbusmenu-glib-dev fonts-dejavu-core libglib2.0-bin
  xvfb x11-xserver-utils x11-utils
  iproute2 util-linux procps
  systemd dbus pkexec unzip python3 curl
  chromium coturn
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another packaging that bundles npm; ask for Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# coturn ships an enabled system service on some images; the tests start their own.
if [ ! -d "$here/tests/e2e/node_modules/playwright-core" ]; then
  echo "setup: installing playwright-core" >&2
  (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)
fi
