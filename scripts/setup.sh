#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks, the demos and the release packages
# need on Debian 12 (dpkg-dev, binutils, groff-base and man-db: the .deb and its manual page;
# systemd: systemd-analyze checks the station's service unit; chromium, chromium-driver and
# python3-selenium: the station page's tests in a real browser).
# Run as root. Idempotent: packages already present are left alone, and nothing comes from
# anywhere but the distribution's package archive.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Wine needs its 32-bit half to run the i686 programs.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update
fi

PACKAGES=(
  cmake g++ make ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine32:i386 wine64 xvfb x11-apps imagemagick xdotool
  python3 python3-intelhex srecord lrzsz
  libsqlite3-dev libboost-dev nlohmann-json3-dev libssl-dev
  postgresql libpq-dev libhowardhinnant-date-dev libutfcpp-dev libfmt-dev
  libarchive-dev libsodium-dev minisign libicu-dev
  chromium chromium-driver python3-selenium systemd
  procps psmisc
  dpkg-dev binutils groff-base man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup.sh: all packages present"
fi

# Where this kernel refuses 32-bit code, Wine's 32-bit loader runs through an i386 emulator
# (scripts/i386-ns.sh); fetch it into the build tree. The check needs wine32, installed above.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  bash "$(dirname "$0")/emulator-fetch.sh"
fi
