# The set-up that run.sh and turn.sh share, sourced by both after wine-env.sh and after each has
# set NATIVE, WIN, JOBS and its own die().

# Builds the native vtarget in $NATIVE and the Windows programs in $WIN:
#   flashrun_build [extra cmake arguments...] -- [targets beyond Brennix, brx_download and flashrun_probe...]
# Sets VT, BRENNIX, DOWNLOAD and PROBE to the programs.
flashrun_build() {
  local extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do extra+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake --preset bench -B "$NATIVE" -DBRX_ONLY="tools/vtarget" >/dev/null || die "configuring $NATIVE failed"
  cmake --build "$NATIVE" --target vtarget -j "$JOBS" >/dev/null || die "building vtarget failed"
  cmake --preset "$ARCH" -B "$WIN" -DBRX_ONLY="brennix;tools/download;bench/flashrun" \
    -DBRX_COM_BASE=140 "${extra[@]}" >/dev/null || die "configuring $WIN failed"
  cmake --build "$WIN" --target Brennix brx_download flashrun_probe "$@" -j "$JOBS" >/dev/null \
    || die "building the $ARCH programs failed"
  VT=$root/$NATIVE/tools/vtarget/vtarget
  BRENNIX=$root/$WIN/brennix/dialog/Brennix.exe
  DOWNLOAD=$root/$WIN/tools/download/brx_download.exe
  PROBE=$root/$WIN/bench/flashrun/flashrun_probe.exe
}

# A Linux path as Wine's Z: drive names it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Starts the Wine environment and stores the settings a run reads: the port COM$1 (the copy
# search raises it), 115200 baud, Flash mode, no continuous mode, no completion box (nothing of
# a run may stop on a box) and the kit's description.
flashrun_wine_start() {
  brx_wine_start || die "the Wine environment did not start"
  local key='HKCU\Software\Quorvel\Brennix' kv
  for kv in "Com Port=COM$1:" "Baud Rate=115200" "Verify Only=false" "Continuous Mode=false" \
            "Notify On Complete=false" "Last Flash INF File=KVT.inf"; do
    wine reg add "$key" /v "${kv%%=*}" /d "${kv#*=}" /f >/dev/null 2>&1 || die "reg add ${kv%%=*} failed"
  done
}
