#!/usr/bin/env bash
# Builds the release packages: a zip of the service kit for technicians with the two shipped
# 32-bit programs, Brennix's help page, the sample kit, a template of the remote control's
# settings file and a short readme; and a Debian package of the native command-line flasher
# brennix for Linux machines on a production line.
#   bash scripts/package.sh          from any folder; prints each package's path and listing
# Environment:
#   PACKAGE_ONLY   zip or deb: build only that package (default: both)
#   BUILD_DIR      win32 build tree, relative to the top of the repository or absolute; default
#                  build/package-win32, so a packaging run never shares a tree with a developer's
#                  build/win32
#   JOBS           parallel build jobs, default 2
#   PACKAGE_NAME   first part of the zip's name, default service-kit
#   KEEP_DEBUG=1   ship the zip's programs with their debug information (default: stripped
#                  copies; the build tree keeps the unstripped programs). The .deb's program is
#                  always stripped, as Debian ships programs
#   TESTED_DIR     the win32 tree whose passed test run the programs must match, stripped, byte
#                  for byte (default build/win32; scripts/test.sh writes the record there)
#   PACKAGE_UNTESTED=1  package without that check (it prints that it did so)
#   NATIVE_BUILD_DIR  the tree brennix is built in for the .deb, default build/package-native:
#                  the bench preset's flavour (Release, -O2, no sanitizers, the flavour the
#                  program already builds in) plus the usual Debian hardening flags, never a
#                  developer's Debug tree with its sanitizer runtime
#   DEB_MAINTAINER the .deb's Maintainer field, default "Quorvel Brennix maintainers
#                  <brennix@quorvel.example>"
# Writes build/package/stage/ (the zip's content) and build/package/<name>-<version>.zip, and
# build/package/deb/ (the .deb's tree) and build/package/brennix_<version>_amd64.deb, the
# version being Brennix's file version from brennix/dialog/Brennix.rc for both. The .deb holds
# /usr/bin/brennix, its manual page (package/brennix.1), /usr/share/doc/brennix/copyright, and
# the line station's service: /lib/systemd/system/brennix-station.service with its settings
# /etc/default/brennix-station (a conffile, kept on upgrade), and the maintainer scripts of
# package/deb (the system user brennix; the unit neither enabled nor started). Its Depends come
# from dpkg-shlibdeps, plus adduser for the postinst. The script checks the built package with
# dpkg-deb (fields, owners, modes, conffiles, maintainer scripts, the program's --version, the
# manual page without groff warnings), systemd-analyze verify on the unit against the package's
# own program and manual page, and systemd-analyze security against an exposure ceiling.
# Needs what scripts/setup.sh installs (cmake, the MinGW-w64 i686 compiler, Wine for the
# configure step, python3, g++, dpkg-dev, groff-base, man-db, systemd); no network.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

BUILD_DIR=${BUILD_DIR:-build/package-win32}
TESTED_DIR=${TESTED_DIR:-build/win32}
JOBS=${JOBS:-2}
PACKAGE_NAME=${PACKAGE_NAME:-service-kit}
PACKAGE_ONLY=${PACKAGE_ONLY:-}
NATIVE_BUILD_DIR=${NATIVE_BUILD_DIR:-build/package-native}
DEB_MAINTAINER=${DEB_MAINTAINER:-Quorvel Brennix maintainers <brennix@quorvel.example>}
OUT=$ROOT/build/package
STAGE=$OUT/stage
RC=brennix/dialog/Brennix.rc
REMOTE_CONFIG=remote/config.h
INI_TEMPLATE=package/Selvane_Trevolt.template.ini
README_SOURCE=package/README.txt.in
MAN_PAGE=package/brennix.1
COPYRIGHT_SOURCE=package/copyright.in
SERVICE_UNIT=package/brennix-station.service
SERVICE_DEFAULTS=package/brennix-station.default
MAINTAINER_SCRIPTS=package/deb
# The highest overall exposure systemd-analyze security may give the unit, in tenths as its
# --threshold takes it (15: an exposure of 1.5). The unit scores 1.5 on Debian 12's systemd; a
# change that loosens its sandbox has to raise this on purpose.
SERVICE_EXPOSURE_CEILING=15

# Every step names itself, so a failure says where it happened even when the failing command
# printed nothing useful.
STEP="starting"
# A folder the checks unpack into, removed however the run ends.
SCRATCH=""
on_exit() {
  local rc=$?
  [ -z "$SCRATCH" ] || rm -rf "$SCRATCH"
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
case "$PACKAGE_ONLY" in
  '') WANT_ZIP=1 WANT_DEB=1 ;;
  zip) WANT_ZIP=1 WANT_DEB=0 ;;
  deb) WANT_ZIP=0 WANT_DEB=1 ;;
  *) die "PACKAGE_ONLY must be zip, deb or empty (both), not '$PACKAGE_ONLY'" ;;
esac
case "$DEB_MAINTAINER" in
  *[![:print:]]* | '' ) die "DEB_MAINTAINER must be one printable line, 'Name <address>'" ;;
  *\ \<*@*\>) ;;
  *) die "DEB_MAINTAINER must read 'Name <address>', not '$DEB_MAINTAINER'" ;;
esac
command -v python3 >/dev/null || die "python3 is missing (scripts/setup.sh installs it)"
command -v cmake >/dev/null || die "cmake is missing (scripts/setup.sh installs it)"
START_SECONDS=$SECONDS

STEP="reading the version, the registry key and the copyright from $RC"
# Prints "<version> <registry key> <copyright>". The file version's numbers and its string must
# agree: a release whose properties show two versions would be mislabelled whichever one the
# packages took.
read -r VERSION REGISTRY_KEY LEGAL_COPYRIGHT < <(python3 - "$RC" <<'PY'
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
# holds a blank, so one line carries it between the version and the copyright, whose blanks
# the shell's last field keeps. Only the .deb needs the copyright: without it the line ends
# after the key.
registry = re.sub(r"\\(.)", r"\1", key.group(1))
if not re.fullmatch(r"[^\s]+", registry):
    sys.exit("package.sh: IDS_REGISTRY_KEY is empty or holds a blank: %r" % registry)
legal = re.search(r'VALUE\s+"LegalCopyright"\s*,\s*"([^"\\]*?)(?:\\0)?"', text)
print(version, "HKEY_CURRENT_USER\\" + registry, legal.group(1).strip() if legal else "")
PY
) || true
[ -n "${VERSION:-}" ] && [ -n "${REGISTRY_KEY:-}" ] || die "cannot read the version or registry key from $RC"

# The zip: the shipped Windows programs, which must be the tested ones.
package_zip() {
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
}

# Before any build, so that a run that cannot make the .deb says so at once, not after the zip.
check_deb_needs() {
  STEP="checking what the .deb needs"
  local tool
  for tool in dpkg dpkg-deb dpkg-shlibdeps gzip readelf groff man systemd-analyze; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
  done
  [ "$(dpkg --print-architecture)" = amd64 ] ||
    die "the .deb is made for amd64; this machine's architecture is $(dpkg --print-architecture)"
  [ -n "$LEGAL_COPYRIGHT" ] ||
    die "$RC lacks VALUE \"LegalCopyright\", which the .deb's copyright file states"
  [ -f brennix/cli/CMakeLists.txt ] ||
    die "brennix/cli is not in this tree: the .deb needs the native program brennix" \
      "(PACKAGE_ONLY=zip builds the zip alone)"
}

# The .deb: the native command-line flasher, for Linux machines on a production line.
package_deb() {
  DEB=$OUT/brennix_${VERSION}_amd64.deb
  echo "package.sh: brennix $VERSION for Debian, building in $NATIVE_BUILD_DIR with -j$JOBS"

  STEP="configuring $NATIVE_BUILD_DIR (cmake --preset bench)"
  # The bench flavour is the Release build without sanitizers that the program already builds
  # in; a flavour of its own would have to be taught to every folder that decides per flavour
  # what it builds. On top, the hardening Debian's dpkg-buildflags gives its own packages.
  local hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
  cmake --preset bench -B "$NATIVE_BUILD_DIR" -DBRX_ONLY=brennix \
    -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" >/dev/null

  STEP="building brennix in $NATIVE_BUILD_DIR"
  cmake --build "$NATIVE_BUILD_DIR" -j"$JOBS" --target brennix
  local native program
  native=$(cd "$NATIVE_BUILD_DIR" && pwd)
  program=$native/brennix/cli/brennix
  [ -s "$program" ] || die "the build did not produce $program"

  STEP="checking the program built for the .deb"
  # A tree configured by hand with another preset must not slip a sanitizer runtime (or a
  # program for another machine) into the package.
  readelf -h "$program" | grep -q 'Machine:.*X86-64' || die "$program is not an x86-64 program"
  local needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -qE '^lib(asan|ubsan|tsan|lsan)' <<<"$needed"; then
    die "$program links a sanitizer runtime ($(tr '\n' ' ' <<<"$needed")): $NATIVE_BUILD_DIR is" \
      "not a Release tree of the bench preset; remove it and run again"
  fi

  DEB_WORK=$OUT/deb
  local rootfs=$DEB_WORK/debian/brennix
  STEP="staging the .deb's tree in $rootfs"
  rm -rf "$DEB_WORK"
  install -d -m 0755 "$rootfs/DEBIAN" "$rootfs/usr/bin" "$rootfs/usr/share/man/man1" \
    "$rootfs/usr/share/doc/brennix" "$rootfs/lib/systemd/system" "$rootfs/etc/default"
  install -m 0755 "$program" "$rootfs/usr/bin/brennix"
  # The strip program that CMake found for this tree, as for the zip.
  local strip_program
  strip_program=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$native/CMakeCache.txt")
  [ -n "$strip_program" ] && [ -x "$strip_program" ] ||
    die "no strip program in $NATIVE_BUILD_DIR/CMakeCache.txt"
  "$strip_program" --strip-all --remove-section=.comment "$rootfs/usr/bin/brennix"

  # The page's source says "Brennix" where the footer names the version, so that a page read
  # from the repository never claims a version it was not released with.
  local th_pattern='^\.TH BRENNIX 1 [^ ]+ "Brennix" '
  [ "$(grep -cE "$th_pattern" "$MAN_PAGE")" = 1 ] ||
    die "$MAN_PAGE must have one line .TH BRENNIX 1 <date> \"Brennix\" \"<manual>\""
  sed -E "s/^(\\.TH BRENNIX 1 [^ ]+ )\"Brennix\" /\\1\"Brennix $VERSION\" /" "$MAN_PAGE" |
    gzip -9n >"$rootfs/usr/share/man/man1/brennix.1.gz"
  chmod 0644 "$rootfs/usr/share/man/man1/brennix.1.gz"

  grep -q '@LEGAL_COPYRIGHT@' "$COPYRIGHT_SOURCE" || die "$COPYRIGHT_SOURCE lacks @LEGAL_COPYRIGHT@"
  # sed's replacement text would treat '&', '\' and '|' specially.
  local legal=${LEGAL_COPYRIGHT//\\/\\\\}
  legal=${legal//&/\\&}
  legal=${legal//|/\\|}
  sed "s|@LEGAL_COPYRIGHT@|$legal|" "$COPYRIGHT_SOURCE" >"$rootfs/usr/share/doc/brennix/copyright"
  chmod 0644 "$rootfs/usr/share/doc/brennix/copyright"

  # The line station's service. Its settings are a conffile, so dpkg keeps a technician's edits
  # on upgrade (and asks when the shipped template changed too); the unit itself is not: a
  # change to it goes in a drop-in under /etc/systemd/system.
  install -m 0644 "$SERVICE_UNIT" "$rootfs/lib/systemd/system/brennix-station.service"
  # 0640: the settings may name the factory database, and the tokens' and connection's files;
  # postinst gives the group to brennix once that group exists.
  install -m 0640 "$SERVICE_DEFAULTS" "$rootfs/etc/default/brennix-station"
  echo /etc/default/brennix-station >"$rootfs/DEBIAN/conffiles"
  chmod 0644 "$rootfs/DEBIAN/conffiles"
  local script
  for script in postinst prerm postrm; do
    [ -s "$MAINTAINER_SCRIPTS/$script" ] || die "$MAINTAINER_SCRIPTS/$script is missing"
    install -m 0755 "$MAINTAINER_SCRIPTS/$script" "$rootfs/DEBIAN/$script"
  done

  STEP="computing the .deb's Depends (dpkg-shlibdeps)"
  # dpkg-shlibdeps reads the source package's name from debian/control; one line serves.
  printf 'Source: brennix\n\nPackage: brennix\nArchitecture: amd64\n' >"$DEB_WORK/debian/control"
  local depends
  depends=$(cd "$DEB_WORK" && dpkg-shlibdeps -O -e debian/brennix/usr/bin/brennix 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  if [ -z "$depends" ] && [ -n "$needed" ]; then
    die "dpkg-shlibdeps found no Depends for a program that links $(tr '\n' ' ' <<<"$needed")"
  fi

  STEP="writing DEBIAN/control and DEBIAN/md5sums"
  local installed
  installed=$(du -sk --apparent-size --exclude=DEBIAN "$rootfs" | cut -f1)
  {
    echo "Package: brennix"
    echo "Version: $VERSION"
    echo "Architecture: amd64"
    echo "Maintainer: $DEB_MAINTAINER"
    echo "Installed-Size: $installed"
    # The postinst creates the station's system user with adduser.
    echo "Depends: ${depends:+$depends, }adduser"
    echo "Section: electronics"
    echo "Priority: optional"
    echo "Description: firmware flash utility for flat-panel displays, command line"
    echo " brennix downloads the firmware files that a flash kit's description (.inf)"
    echo " names into a display's boot loader over a serial line: flash, verify or"
    echo " erase, one display or several at once (one per serial port), once or"
    echo " display after display on a production line, with a CSV production log."
    echo " It reads the same kits as the Windows program Brennix.exe."
    echo " ."
    echo " brennix station, with its systemd service brennix-station, is a line"
    echo " station: it flashes display after display on several serial ports, keeps"
    echo " a record of every unit in SQLite, and serves a live page and an HTTP API."
  } >"$rootfs/DEBIAN/control"
  # Conffiles stay out: dpkg keeps their sums itself.
  (cd "$rootfs" && find usr lib -type f | LC_ALL=C sort | xargs md5sum) >"$rootfs/DEBIAN/md5sums"
  chmod 0644 "$rootfs/DEBIAN/control" "$rootfs/DEBIAN/md5sums"

  STEP="building $DEB (dpkg-deb)"
  rm -f "$DEB"
  # The last commit's time stamps the archive's members, so two runs on one commit give the
  # same package.
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)} \
    dpkg-deb --root-owner-group --build "$rootfs" "$DEB.part" >/dev/null
  mv "$DEB.part" "$DEB"

  check_deb
}

# What an installer sees: the control fields, every file owned by root with the mode it needs,
# the conffile and the maintainer scripts, a program that runs and names the package's version,
# a manual page groff reads without a warning, a service unit systemd reads without a word and
# whose sandbox is no looser than it was. Fails the packaging run otherwise.
check_deb() {
  STEP="checking $DEB"
  local info contents control field
  info=$(dpkg-deb --info "$DEB")
  for field in "Package: brennix" "Version: $VERSION" "Architecture: amd64" \
    "Maintainer: $DEB_MAINTAINER" "Section: electronics"; do
    grep -qxF " $field" <<<"$info" || die "$DEB: its control lacks \"$field\""
  done
  grep -qE '^ Depends: (.*, )?libc6( |,|$)' <<<"$info" || die "$DEB: Depends does not name libc6"
  grep -qE '^ Depends: (.*, )?adduser(,|$)' <<<"$info" ||
    die "$DEB: Depends does not name adduser, which its postinst runs"
  contents=$(dpkg-deb --contents "$DEB")
  control=$(dpkg-deb --ctrl-tarfile "$DEB" | tar -tvf -)
  python3 - "$DEB" "$contents" "$control" <<'PY'
import sys
deb, contents, control = sys.argv[1:]
problems = []

def check(listing, want, where):
    """Every member owned by root/root, every wanted one there with its mode, nothing else."""
    want = dict(want)

    def shown_as(path):
        return where + path[2:] if where and path.startswith("./") else path

    for line in listing.splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6:
            problems.append("unreadable %s listing line %r" % (where, line))
            continue
        mode, owner, path = fields[0], fields[1], fields[5]
        shown = shown_as(path)
        if owner != "root/root":
            problems.append("%s is owned by %s, not root/root" % (shown, owner))
        if path in want:
            if mode != want[path]:
                problems.append("%s has mode %s, not %s" % (shown, mode, want[path]))
            del want[path]
        elif not mode.startswith("d"):
            problems.append("%s is not one of the package's files" % shown)
    problems.extend("%s is missing" % shown_as(path) for path in want)

# The station's settings readable by root and the service's group only, never by every user.
FILE, PROGRAM, SETTINGS = "-rw-r--r--", "-rwxr-xr-x", "-rw-r-----"
check(contents, {"./usr/bin/brennix": PROGRAM,
                 "./usr/share/man/man1/brennix.1.gz": FILE,
                 "./usr/share/doc/brennix/copyright": FILE,
                 "./lib/systemd/system/brennix-station.service": FILE,
                 "./etc/default/brennix-station": SETTINGS}, "")
check(control, {"./control": FILE, "./md5sums": FILE, "./conffiles": FILE,
                 "./postinst": PROGRAM, "./prerm": PROGRAM, "./postrm": PROGRAM}, "DEBIAN/")
if problems:
    sys.exit("package.sh: %s:\n  %s" % (deb, "\n  ".join(problems)))
PY
  # The settings a technician edits must survive an upgrade: dpkg keeps only what conffiles
  # names.
  local conffiles
  conffiles=$(dpkg-deb --info "$DEB" conffiles)
  [ "$conffiles" = /etc/default/brennix-station ] ||
    die "$DEB: conffiles must name /etc/default/brennix-station alone, not: $conffiles"

  local unpacked version_line warnings
  SCRATCH=$(mktemp -d)
  unpacked=$SCRATCH/root
  dpkg-deb -x "$DEB" "$unpacked"
  version_line=$("$unpacked/usr/bin/brennix" --version 2>&1 </dev/null) ||
    die "$DEB: brennix --version failed: $version_line"
  warnings=$(zcat "$unpacked/usr/share/man/man1/brennix.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  # A program that named another version than its package would send a technician who
  # compares the two after a release that never was.
  grep -qF "$VERSION" <<<"$version_line" ||
    die "$DEB: brennix --version says \"$version_line\", the package says $VERSION"
  [ -z "$warnings" ] || die "$DEB: groff warns about the manual page:"$'\n'"$warnings"

  STEP="checking the service unit in $DEB (systemd-analyze)"
  # verify resolves ExecStart= and Documentation=man: on this machine, where brennix is not
  # installed; so it checks a copy whose ExecStart= runs the unpacked program, with man looking
  # in the unpacked manual pages. verify's exit status misses most mistakes (an unknown key, a
  # value it cannot parse: it ignores them with a warning), so any word from it fails the check.
  local unit_dir unit verified security exposure environment_file
  unit=$unpacked/lib/systemd/system/brennix-station.service
  environment_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
  [ "$environment_file" = "$conffiles" ] ||
    die "$DEB: the unit's EnvironmentFile= is \"$environment_file\", not the conffile $conffiles"
  unit_dir=$SCRATCH/verify
  mkdir "$unit_dir"
  sed "s|^ExecStart=/usr/bin/brennix |ExecStart=$unpacked/usr/bin/brennix |" "$unit" \
    >"$unit_dir/brennix-station.service"
  [ "$(grep -c "^ExecStart=$unpacked/usr/bin/brennix station " "$unit_dir/brennix-station.service")" = 1 ] ||
    die "$DEB: the unit needs one line ExecStart=/usr/bin/brennix station ..."
  if ! verified=$(MANPATH=$unpacked/usr/share/man systemd-analyze verify \
    "$unit_dir/brennix-station.service" 2>&1) || [ -n "$verified" ]; then
    die "$DEB: systemd-analyze verify on its unit:"$'\n'"$verified"
  fi
  security=$(systemd-analyze security --offline=true --no-pager \
    --threshold="$SERVICE_EXPOSURE_CEILING" "$unit_dir/brennix-station.service" 2>&1) ||
    die "$DEB: its unit's exposure is above $SERVICE_EXPOSURE_CEILING tenths:" \
      "$(grep 'Overall exposure' <<<"$security")"
  exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$security")
  [ -n "$exposure" ] || die "$DEB: systemd-analyze security gave no overall exposure:"$'\n'"$security"
  rm -rf "$SCRATCH"
  SCRATCH=""

  STEP="listing $DEB"
  echo
  echo "$DEB"
  sed -n 's/^ \(Version\|Depends\|Installed-Size\): /  \1: /p' <<<"$info"
  awk '$1 !~ /^d/ { printf "  %10d  %s\n", $3, $6 }' <<<"$contents"
  echo "  brennix --version: $version_line"
  echo "  conffiles: $conffiles"
  echo "  brennix-station.service: systemd-analyze verify says nothing; exposure $exposure"
}

if [ "$WANT_DEB" = 1 ]; then
  check_deb_needs
fi
if [ "$WANT_ZIP" = 1 ]; then
  package_zip
fi
if [ "$WANT_DEB" = 1 ]; then
  package_deb
fi

STEP="finishing"
echo "package.sh: done in $((SECONDS - START_SECONDS)) s"
