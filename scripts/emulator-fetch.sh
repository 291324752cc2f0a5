#!/usr/bin/env bash
# Fetches the i386 user-mode emulator that runs Wine's 32-bit loader on kernels that refuse
# 32-bit code (see scripts/i386-ns.sh). Called by setup.sh; needs no root rights.
#
# Debian 12's own emulator is unusable here (about a minute per process start), and its
# backports build hangs up lines at 500000 baud and above; Debian 13's static build works and
# needs nothing beside it. A private apt configuration (its own sources list, lists and cache
# under the folder below) downloads that one package, so the machine's apt sources, its
# package state and its Wine stay exactly as they are. Only usr/bin/qemu-i386 is kept.
#
# Idempotent: a working emulator of the wanted release is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${BRX_EMULATOR_DIR:-$root/build/emulator}
want_major=10

have_emulator() {
  [ -x "$dest/qemu-i386" ] &&
    "$dest/qemu-i386" --version 2>/dev/null | grep -q "version ${want_major}\."
}

if have_emulator; then
  echo "emulator-fetch: $dest/qemu-i386 present"
  exit 0
fi

# The Debian archive this machine already uses (deb822 or one-line sources), else the default.
mirror=$(grep -hs -E '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.list | grep -v -- '-security' |
  grep -o 'https\?://[^ ]*/debian/\?\( \|$\)' | tr -d ' ' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian/}

work=$dest/apt
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
cat >"$work/sources.list" <<EOF
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
EOF
apt_private=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/no-parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Architecture=amd64"
  -o "APT::Architectures::=amd64"
  -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=true"
)
mkdir -p "$work/no-parts"
echo "emulator-fetch: downloading qemu-user from Debian 13 ($mirror) into $dest"
apt-get -q "${apt_private[@]}" update >"$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; echo "emulator-fetch: apt-get update of the private list failed" >&2; exit 1; }
(cd "$work/download" && apt-get -q "${apt_private[@]}" download qemu-user) >"$work/download.log" 2>&1 ||
  { cat "$work/download.log" >&2; echo "emulator-fetch: downloading qemu-user failed" >&2; exit 1; }

deb=$(ls "$work"/download/qemu-user_*.deb)
mkdir -p "$work/extract"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/extract" ./usr/bin/qemu-i386
install -m 0755 "$work/extract/usr/bin/qemu-i386" "$dest/qemu-i386"
rm -rf "$work"
have_emulator || { echo "emulator-fetch: $dest/qemu-i386 does not run" >&2; exit 1; }
echo "emulator-fetch: $("$dest/qemu-i386" --version | head -n 1)"
