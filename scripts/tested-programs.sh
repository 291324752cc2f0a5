#!/usr/bin/env bash
# The record of which programs passed the tests, so that a package can prove it ships them.
#   scripts/tested-programs.sh record <win32 build tree>
#       after the tree's Windows tests passed: writes <tree>/tested-programs.sha256, the SHA-256
#       of Brennix.exe and Selvane_Trevolt.exe as they are now, stripped of their debug
#       information (stripping is the only difference between a tested and a shipped program)
#   scripts/tested-programs.sh forget <win32 build tree>
#       after a failed test run: removes the record
#   scripts/tested-programs.sh check <win32 build tree> <Brennix.exe> <Selvane_Trevolt.exe>
#       exits 0 when the two programs, stripped, are the ones recorded; else says which differ
# The strip program is the one CMake found for the tree's toolchain.
set -euo pipefail
die() { echo "tested-programs: $*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: $0 record|forget|check <win32 build tree> [Brennix.exe Selvane_Trevolt.exe]"
action=$1
tree=$(cd "$2" && pwd) || die "no build tree $2"
record=$tree/tested-programs.sha256

# The SHA-256 of a program without its debug information. The linker and strip both write the
# time of the moment into the PE header (and a checksum over it): those two fields are left out.
stripped_digest() {
  local strip scratch
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$tree/CMakeCache.txt")
  [ -n "$strip" ] && [ -x "$strip" ] || die "no strip program in $tree/CMakeCache.txt"
  scratch=$(mktemp)
  "$strip" --strip-all -o "$scratch" "$1" || { rm -f "$scratch"; die "cannot strip $1"; }
  python3 - "$scratch" <<'PY' || { rm -f "$scratch"; die "$1 is no Windows program"; }
import hashlib, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = int.from_bytes(data[0x3C:0x40], "little") if data[:2] == b"MZ" else -1
if pe < 0 or data[pe:pe + 4] != b"PE\0\0":
    sys.exit(1)
data[pe + 8:pe + 12] = bytes(4)        # COFF header: TimeDateStamp
data[pe + 88:pe + 92] = bytes(4)       # optional header: CheckSum
print(hashlib.sha256(data).hexdigest())
PY
  rm -f "$scratch"
}

case $action in
  record)
    {
      echo "$(stripped_digest "$tree/brennix/dialog/Brennix.exe")  Brennix.exe"
      echo "$(stripped_digest "$tree/remote/Selvane_Trevolt.exe")  Selvane_Trevolt.exe"
    } >"$record.new"
    mv "$record.new" "$record"
    echo "tested-programs: recorded in $record"
    sed 's/^/  /' "$record"
    ;;
  forget)
    rm -f "$record"
    ;;
  check)
    [ $# -eq 4 ] || die "check needs Brennix.exe and Selvane_Trevolt.exe"
    [ -s "$record" ] || die "$tree holds no record of a test run that passed; run bash scripts/test.sh first"
    status=0
    for program in "$3" "$4"; do
      name=$(basename "$program")
      want=$(awk -v n="$name" '$2 == n { print $1 }' "$record")
      have=$(stripped_digest "$program")
      if [ -z "$want" ]; then
        echo "tested-programs: $record names no $name" >&2; status=1
      elif [ "$want" != "$have" ]; then
        echo "tested-programs: $program is not the $name that passed the tests in $tree" \
          "(sha256 $have, tested $want)" >&2
        status=1
      else
        echo "tested-programs: $name is the tested one (sha256 $have)"
      fi
    done
    exit $status
    ;;
  *) die "unknown action $action" ;;
esac
