# Sourced by the demos: installs what is missing (as root), sources wine-env.sh and builds the
# given targets in the Windows build that can run here.
#   brx_demo_build <script name> <target>...
# Sets RUN_PRESET (win32, or win64 where 32-bit programs cannot run, not even emulated) and BUILD,
# the tree to run from. The win32 preset, what ships, is built in every case. BRX_DEMO_BUILD=<dir>
# builds and runs from that tree instead, configured with RUN_PRESET.
brx_demo_build() {
  local name=$1
  shift
  local targets=() t preset presets
  for t in "$@"; do targets+=(--target "$t"); done

  if [ "${BRX_SETUP_DONE:-}" = 1 ]; then
    :
  elif [ "$(id -u)" -eq 0 ]; then
    bash scripts/setup.sh || return 1
  else
    echo "$name: not root, so no packages are installed; run scripts/setup.sh as root if the build fails"
  fi
  # After the set-up: whether 32-bit Wine runs can only be told once it is installed.
  source scripts/wine-env.sh
  RUN_PRESET=win32
  [ "$BRX_WINE_ARCH" = win64 ] && RUN_PRESET=win64

  # A tree configured earlier with BRX_ONLY may lack the demo's targets: the demo wants all folders.
  if [ -n "${BRX_DEMO_BUILD:-}" ]; then
    BUILD=$BRX_DEMO_BUILD
    cmake --preset "$RUN_PRESET" -B "$BUILD" -DBRX_ONLY= >/dev/null || return 1
    cmake --build "$BUILD" -j2 "${targets[@]}" || return 1
    return 0
  fi
  presets=win32
  if [ "$RUN_PRESET" = win64 ]; then
    presets="win32 win64"
    echo "$name: 32-bit programs cannot run here (no emulator: run scripts/setup.sh as root); the win32 build is made as shipped, the demo runs the win64 build (build/win64)"
  fi
  for preset in $presets; do
    cmake --preset "$preset" -DBRX_ONLY= >/dev/null || return 1
    cmake --build --preset "$preset" -j2 "${targets[@]}" || return 1
  done
  BUILD=build/$RUN_PRESET
}
