#!/usr/bin/env bash
# Runs a command where i386 programs execute, on kernels that refuse 32-bit code.
#   scripts/i386-ns.sh <command> [args...]
#
# The command runs in a private user and mount namespace in which binfmt_misc hands every
# i386 ELF program to the emulator that scripts/emulator-fetch.sh fetched. The host's
# binfmt_misc, its mounts and every other program stay untouched, and the registration ends
# with the namespace. Wine's 32-bit loader then starts emulated. Every wine and wineserver of a
# 32-bit prefix must start inside one such namespace, so whole scripts run inside it:
# scripts/wine-run.sh and the demos enter it once, at their start.
#
# Inside already (BRX_I386_NS=1), or where 32-bit code runs natively, the command just runs.
#
# Sourced, it defines brx_i386_reexec for those scripts (see below).

brx_i386_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
brx_i386_emulator=${BRX_EMULATOR_DIR:-$brx_i386_root/build/emulator}/qemu-i386

# True when Debian's 32-bit Wine loader starts here, natively or through the namespace's
# registration.
brx_i386_runs() {
  [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1
}

# brx_i386_reexec <this script's absolute path> "$@": at the very start of a script that runs
# 32-bit Wine. Runs the set-up first where the script would (as root, unless BRX_SETUP_DONE=1),
# because packages cannot be installed from inside the namespace; then, if 32-bit Wine is wanted
# (BRX_WINE_ARCH empty or win32) and does not run natively, starts the script again inside the
# namespace. Returns when the script should go on as it is.
brx_i386_reexec() {
  local script
  script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  shift
  [ "${BRX_I386_NS:-}" = 1 ] && return 0
  case "${BRX_WINE_ARCH:-win32}" in win32) ;; *) return 0 ;; esac
  if [ "$(id -u)" -eq 0 ] && [ "${BRX_SETUP_DONE:-}" != 1 ]; then
    bash "$brx_i386_root/scripts/setup.sh" || exit 1
    export BRX_SETUP_DONE=1
  fi
  brx_i386_runs && return 0
  # No emulator (a machine set up by hand, without root): the scripts fall back to 64-bit Wine.
  [ -x "$brx_i386_emulator" ] || return 0
  exec "$brx_i386_root/scripts/i386-ns.sh" bash "$script" "$@"
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  return 0
fi

set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  # binfmt_misc is namespaced per user namespace: this mount is a fresh, empty instance.
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # ELF32, little-endian, executable or shared object, machine i386. The F flag opens the
  # emulator now, so it is found whatever the command's mounts and folders.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf ':brx-i386:M::%s:%s:%s:F' "$magic" "$mask" "$brx_i386_emulator" \
    >/proc/sys/fs/binfmt_misc/register
  export BRX_I386_NS=1
  exec "$@"
fi

if [ "${BRX_I386_NS:-}" = 1 ] || brx_i386_runs; then
  exec "$@"
fi
if [ ! -x "$brx_i386_emulator" ]; then
  echo "i386-ns: $brx_i386_emulator is missing; run scripts/setup.sh as root" \
    "(or scripts/emulator-fetch.sh)" >&2
  exit 1
fi
exec unshare --user --map-root-user --mount --fork -- bash "$0" --inside "$@"
