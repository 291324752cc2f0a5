#!/usr/bin/env bash
# Builds the release package of the service kit: a zip for technicians with the two shipped
# 32-bit programs, Brennix's help page, the sample kit, a template of the remote control's
# settings file and a short readme.
#   bash scripts/package.sh          from any folder; prints the zip's path and its listing
# Environment:
#   BUILD_DIR      win32 build tree, relative to the top of the repository or absolute; default
#                  build/package-win32, so a packaging run never shares a tree with a developer's
#                  build/win32
#   JOBS           parallel build jobs, default 2
#   PACKAGE_NAME   first part of the zip's name, default service-kit
#   KEEP_DEBUG=1   ship the programs with their debug information (default: stripped copies;
#                  the build tree keeps the unstripped programs)
#   TESTED_DIR     the win32 tree whose passed test run the programs must match, stripped, byte
#                  for byte (default build/win32; scripts/test.sh writes the record there)
#   PACKAGE_UNTESTED=1  package without that check (it prints that it did so)
# Writes build/package/stage/ (the zip's content) and build/package/<name>-<version>.zip, the
# version being Brennix's file version from brennix/dialog/Brennix.rc. Needs what
# scripts/setup.sh installs (cmake, the MinGW-w64 i686 compiler, Wine for the configure step,
# python3); no network.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

BUILD_DIR=${BUILD_DIR:-build/package-win32}
TESTED_DIR=${TESTED_DIR:-build/win32}
JOBS=${JOBS:-2}
PACKAGE_NAME=${PACKAGE_NAME:-service-kit}
OUT=$ROOT/build/package
STAGE=$OUT/stage
RC=brennix/dialog/Brennix.rc
REMOTE_CONFIG=remote/config.h
INI_TEMPLATE=package/Selvane_Trevolt.template.ini
README_SOURCE=package/README.txt.in

# Every step names itself, so a failure says where it happened even when the failing command
# printed nothing useful.
STEP="starting"
on_exit() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "package.sh: FAILED while $STEP (exit code $rc)" >&2
  fi
}
trap on_exit EXIT
die() {
  echo "package.sh: $*" >&2
  exit 1
}

case "$JOBS" in
  '' | *[!0-9]* | 0) die "JOBS must be a positive number, not '$JOBS'" ;;
esac
case "$PACKAGE_NAME" in
  '' | */* | *\\*) die "PACKAGE_NAME must be a plain file name part, not '$PACKAGE_NAME'" ;;
esac
command -v python3 >/dev/null || die "python3 is missing (scripts/setup.sh installs it)"
command -v cmake >/dev/null || die "cmake is missing (scripts/setup.sh installs it)"
START_SECONDS=$SECONDS

STEP="reading the version and the registry key from $RC"
# Prints "<version> TAB <registry key>". The file version's numbers and its string must agree:
# a release whose properties show two versions would be mislabelled whichever one the zip took.
read -r VERSION REGISTRY_KEY < <(python3 - "$RC" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="latin-1").read()
numbers = re.search(r"^\s*FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)", text, re.M)
string = re.search(r'VALUE\s+"FileVersion"\s*,\s*"([^"\\]*)', text)
key = re.search(r'^\s*IDS_REGISTRY_KEY\s+"((?:[^"\\]|\\.)*)"', text, re.M)
if not numbers or not string or not key:
    sys.exit("package.sh: %s lacks %s" % (sys.argv[1], ", ".join(
        name for name, m in (("FILEVERSION", numbers), ('VALUE "FileVersion"', string),
                             ("IDS_REGISTRY_KEY", key)) if not m)))
version = ".".join(numbers.groups())
if string.group(1) != version:
    sys.exit('package.sh: FILEVERSION %s and VALUE "FileVersion" "%s" disagree in %s'
             % (version, string.group(1), sys.argv[1]))
# A resource string doubles its backslashes; the registry path has single ones. It never
# holds a blank, so one line with two fields carries both values.
registry = re.sub(r"\\(.)", r"\1", key.group(1))
if not re.fullmatch(r"[^\s]+", registry):
    sys.exit("package.sh: IDS_REGISTRY_KEY is empty or holds a blank: %r" % registry)
print(version, "HKEY_CURRENT_USER\\" + registry)
PY
) || true
[ -n "${VERSION:-}" ] && [ -n "${REGISTRY_KEY:-}" ] || die "cannot read the version or registry key from $RC"
ZIP=$OUT/$PACKAGE_NAME-$VERSION.zip
echo "package.sh: $PACKAGE_NAME $VERSION, building in $BUILD_DIR with -j$JOBS"

STEP="configuring $BUILD_DIR (cmake --preset win32)"
# Only the two programs' folders: the package needs nothing from tools/, bench/ or tests/.
cmake --preset win32 -B "$BUILD_DIR" -DBRX_ONLY="brennix;remote" >/dev/null

STEP="building Brennix and Selvane_Trevolt in $BUILD_DIR"
# The Brennix target brings the help page beside the program.
cmake --build "$BUILD_DIR" -j"$JOBS" --target Brennix Selvane_Trevolt

BUILD_ABS=$(cd "$BUILD_DIR" && pwd)
BRENNIX_EXE=$BUILD_ABS/brennix/dialog/Brennix.exe
HELP_PAGE=$BUILD_ABS/brennix/dialog/BrennixUtilityHelp.html
REMOTE_EXE=$BUILD_ABS/remote/Selvane_Trevolt.exe
for f in "$BRENNIX_EXE" "$HELP_PAGE" "$REMOTE_EXE"; do
  [ -s "$f" ] || die "the build did not produce $f"
done

STEP="staging the programs in $STAGE"
rm -rf "$STAGE"
mkdir -p "$STAGE/Brennix" "$STAGE/Selvane_Trevolt"
cp "$BRENNIX_EXE" "$HELP_PAGE" "$STAGE/Brennix/"
cp "$REMOTE_EXE" "$STAGE/Selvane_Trevolt/"
if [ "${KEEP_DEBUG:-0}" != 1 ]; then
  # The strip program that CMake found for this toolchain: it knows the i686 PE format.
  STRIP=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$BUILD_ABS/CMakeCache.txt")
  [ -n "$STRIP" ] && [ -x "$STRIP" ] || die "no strip program in $BUILD_DIR/CMakeCache.txt (KEEP_DEBUG=1 ships unstripped programs)"
  "$STRIP" --strip-all "$STAGE/Brennix/Brennix.exe" "$STAGE/Selvane_Trevolt/Selvane_Trevolt.exe"
fi

STEP="checking that the staged programs are the ones tested in $TESTED_DIR"
# The package is built in a tree of its own; stripped, its programs must be byte for byte the
# ones whose Windows tests last passed (scripts/test.sh records them).
if [ "${PACKAGE_UNTESTED:-0}" = 1 ]; then
  echo "package.sh: PACKAGE_UNTESTED=1: the programs are NOT checked against a test run" >&2
else
  bash scripts/tested-programs.sh check "$TESTED_DIR" "$STAGE/Brennix/Brennix.exe" \
    "$STAGE/Selvane_Trevolt/Selvane_Trevolt.exe" ||
    die "the programs to ship are not the tested ones: run bash scripts/test.sh on this tree first" \
      "(or PACKAGE_UNTESTED=1 for a package that says so)"
fi

STEP="writing the sample kit (scripts/demo_kit.py)"
python3 scripts/demo_kit.py write "$STAGE/Brennix/sample-kit"
[ -s "$STAGE/Brennix/sample-kit/KVT.inf" ] || die "scripts/demo_kit.py wrote no KVT.inf"

STEP="writing the settings template and README.txt"
# The template must name what the program reads (section and keys from remote/config.h) and
# must hold no usable byte value: a real connect sequence is an access code and never ships.
python3 - "$REMOTE_CONFIG" "$INI_TEMPLATE" "$README_SOURCE" "$STAGE" "$VERSION" \
  "$REGISTRY_KEY" <<'PY'
import os, re, sys
config, template, readme, stage, version, registry = sys.argv[1:]

def fail(message):
    sys.exit("package.sh: " + message)

def constant(name):
    m = re.search(r'constexpr\s+char\s+%s\[\]\s*=\s*"([^"]*)"' % name, open(config).read())
    if not m:
        fail("%s no longer defines %s; update the template's check" % (config, name))
    return m.group(1)

ini_name = constant("RemoteIniFileName")
section = constant("RemoteIniSection")
required, optional = constant("ConnectSequenceKey"), constant("ServiceModeFrameKey")
text = open(template, encoding="utf-8").read()
if os.path.basename(template) == ini_name:
    fail("the template must not carry the name the program reads (%s)" % ini_name)
if not re.search(r"^\[%s\]\s*$" % re.escape(section), text, re.M | re.I):
    fail("%s lacks the section [%s]" % (template, section))
values = {}
for line in text.splitlines():
    m = re.match(r"^\s*(;?)\s*(\w+)\s*=(.*)$", line)
    if m:
        values[m.group(2).lower()] = (m.group(1) == ";", m.group(3).strip())
for key, must_be_active in ((required, True), (optional, False)):
    if key.lower() not in values:
        fail("%s does not mention the key %s" % (template, key))
    commented, value = values[key.lower()]
    if must_be_active and commented:
        fail("%s: the key %s must be an active line" % (template, key))
    if re.search(r"(?<![0-9A-Za-z])[0-9A-Fa-f]{2}(?![0-9A-Za-z])", value):
        fail("%s: the key %s holds a byte value; the template ships placeholders only"
             % (template, key))

def write_crlf(path, body):
    # Technicians open these in Windows editors, some of which need CR LF.
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(body.replace("\r\n", "\n").rstrip("\n").split("\n")) + "\r\n")

remote = os.path.join(stage, "Selvane_Trevolt")
write_crlf(os.path.join(remote, os.path.basename(template)), text)

kit = os.path.join(stage, "Brennix", "sample-kit")
names = sorted(os.listdir(kit), key=lambda n: (not n.lower().endswith(".inf"), n.lower()))
body = open(readme, encoding="utf-8").read()
for placeholder, value in (("@VERSION@", version), ("@REGISTRY_KEY@", registry),
                           ("@KIT_FILES@", ", ".join(names))):
    if placeholder not in body:
        fail("%s lacks %s" % (readme, placeholder))
    body = body.replace(placeholder, value)
left = re.findall(r"@[A-Z_]+@", body)
if left:
    fail("%s: unknown placeholder(s) %s" % (readme, ", ".join(left)))
write_crlf(os.path.join(stage, "README.txt"), body)
PY

STEP="zipping $ZIP"
rm -f "$ZIP"
# README.txt first, then each program's folder in name order.
python3 - "$STAGE" "$ZIP" <<'PY'
import os, sys, zipfile
stage, zip_path = sys.argv[1:]
I386 = 0x014C

def check_i686(path):
    # The package ships 32-bit programs: a tree of another preset must not slip in.
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little") if head[:2] == b"MZ" else -1
    if pe < 0 or head[pe:pe + 4] != b"PE\0\0" or \
            int.from_bytes(head[pe + 4:pe + 6], "little") != I386:
        sys.exit("package.sh: %s is not a 32-bit (i386) Windows program" % path)

entries = ["README.txt"]
for top in ("Brennix", "Selvane_Trevolt"):
    for folder, dirs, files in os.walk(os.path.join(stage, top)):
        dirs.sort()
        for name in sorted(files):
            entries.append(os.path.relpath(os.path.join(folder, name), stage).replace(os.sep, "/"))
for exe in ("Brennix/Brennix.exe", "Selvane_Trevolt/Selvane_Trevolt.exe"):
    check_i686(os.path.join(stage, exe))
with zipfile.ZipFile(zip_path + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for entry in entries:
        z.write(os.path.join(stage, entry), entry)
with zipfile.ZipFile(zip_path + ".part") as z:
    bad = z.testzip()
    if bad:
        sys.exit("package.sh: %s is damaged in the zip just written" % bad)
os.replace(zip_path + ".part", zip_path)
PY

STEP="listing $ZIP"
echo
echo "$ZIP"
python3 - "$ZIP" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    print("  %10s  %10s  %s" % ("bytes", "zipped", "name"))
    for i in infos:
        print("  %10d  %10d  %s" % (i.file_size, i.compress_size, i.filename))
    print("  %10d  %10d  %d files, zip %d bytes" % (sum(i.file_size for i in infos),
          sum(i.compress_size for i in infos), len(infos), os.path.getsize(sys.argv[1])))
PY
STEP="finishing"
echo "package.sh: done in $((SECONDS - START_SECONDS)) s"
