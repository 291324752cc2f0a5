# Wine environment for tests, benchmarks and the demo. Source it, then:
#   brx_wine_start      a dedicated prefix (32-bit, or 64-bit, see BRX_WINE_ARCH) in the build tree (made once), one persistent
#                       wineserver and an Xvfb display of our own (unless BRX_USE_DISPLAY=1
#                       and DISPLAY is set); exports WINEPREFIX, WINEDEBUG, WINEARCH, DISPLAY
#   brx_wine_stop       ends every Wine process of the prefix, the wineserver and the Xvfb
#                       this shell started, by process id
# BRX_WINE_DIR picks the folder (default build/wine); two trees that run tests at the same time
# give each its own. The user's ~/.wine is never touched.
# BRX_WINE_ARCH is win32 (the programs as shipped) or win64 (the win64 preset's builds). Left
# empty it is win32. Some kernels have 32-bit emulation switched off, and there 32-bit Wine runs
# only inside the namespace of scripts/i386-ns.sh, which hands its 32-bit loader to an
# emulator: scripts that start Wine enter it first (brx_i386_reexec). Only where that emulator
# is missing too (set up by hand, without scripts/setup.sh) does it fall back to win64.

BRX_ROOT=${BRX_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
BRX_WINE_DIR=${BRX_WINE_DIR:-$BRX_ROOT/build/wine}
BRX_WINESERVER_PID=
BRX_XVFB_PID=
# shellcheck source=scripts/i386-ns.sh
source "$BRX_ROOT/scripts/i386-ns.sh"

# True when 32-bit Wine can run here (its loader prints its version), natively or emulated.
brx_can_run_32bit() {
  brx_i386_runs
}

if [ -z "${BRX_WINE_ARCH:-}" ]; then
  if brx_can_run_32bit || [ -x "$brx_i386_emulator" ]; then
    BRX_WINE_ARCH=win32
  else
    BRX_WINE_ARCH=win64
  fi
fi
export BRX_WINE_ARCH

# Makes the prefix once: booting a prefix takes seconds, so later runs reuse it.
brx_wine_prefix() {
  local prefix=$BRX_WINE_DIR/prefix
  if [ "$BRX_WINE_ARCH" = win64 ]; then
    prefix=$BRX_WINE_DIR/prefix64
    # Debian's "wine" launcher always takes the 32-bit loader when it is installed; a shim
    # first on PATH sends every "wine" of the scripts to the 64-bit loader instead.
    local shim=$BRX_WINE_DIR/bin64
    mkdir -p "$shim"
    printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' >"$shim/wine"
    chmod +x "$shim/wine"
    case ":$PATH:" in *":$shim:"*) ;; *) export PATH="$shim:$PATH" ;; esac
    export WINELOADER=/usr/lib/wine/wine64
  fi
  export WINEPREFIX=$prefix WINEARCH=$BRX_WINE_ARCH WINEDEBUG=-all
  if [ -f "$prefix/.brx-ready" ]; then
    return 0
  fi
  rm -rf "$prefix"
  mkdir -p "$BRX_WINE_DIR"
  echo "wine-env: creating the Wine prefix $prefix" >&2
  # No display while booting: nothing here needs one, and wineboot must not hang on X. Mono and
  # Gecko are not in Debian's archive and nothing here needs them: no installer is offered.
  DISPLAY= WINEDLLOVERRIDES="mscoree=;mshtml=" wine wineboot -i >/dev/null 2>&1 \
    || { echo "wine-env: wineboot failed" >&2; return 1; }
  # A crash exits with a backtrace instead of opening a dialog that waits forever; the virtual
  # desktop makes closing a window take milliseconds instead of about 2 s on a bare X server.
  DISPLAY= wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  DISPLAY= wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  DISPLAY= wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
  wineserver -w
  touch "$prefix/.brx-ready"
}

# Finds an X display number that nobody uses.
brx_free_display() {
  local n
  for n in $(seq 90 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

brx_wine_start() {
  if [ "$BRX_WINE_ARCH" = win32 ] && ! brx_can_run_32bit; then
    echo "wine-env: 32-bit Wine does not start here; run the command through scripts/wine-run.sh" \
      "or scripts/i386-ns.sh (they add the emulator), or set BRX_WINE_ARCH=win64" >&2
    return 1
  fi
  brx_wine_prefix || return 1
  if [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    :
  else
    local n tries
    for tries in 1 2 3; do
      n=$(brx_free_display) || { echo "wine-env: no free X display" >&2; return 1; }
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
      BRX_XVFB_PID=$!
      local i
      for i in $(seq 1 100); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$BRX_XVFB_PID" 2>/dev/null || break
        sleep 0.05
      done
      if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$BRX_XVFB_PID" 2>/dev/null; then
        export DISPLAY=":$n"
        break
      fi
      BRX_XVFB_PID=
    done
    [ -n "$BRX_XVFB_PID" ] || { echo "wine-env: Xvfb did not start" >&2; return 1; }
  fi
  # One persistent server for the whole run: each wine start then takes milliseconds. -f keeps
  # it in the foreground of its own background job, so we know its process id.
  wineserver -f -p >/dev/null 2>&1 &
  BRX_WINESERVER_PID=$!
  # The first program of a session starts Wine's own services (services.exe, winedevice.exe,
  # the desktop's explorer.exe), which inherit that program's output handles and live until
  # the server ends. Start them here with nothing attached: a test runner waiting for the end
  # of a test's output would otherwise wait for the whole session.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

brx_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "$BRX_WINESERVER_PID" ]; then
    kill "$BRX_WINESERVER_PID" 2>/dev/null || true
    wait "$BRX_WINESERVER_PID" 2>/dev/null || true
    BRX_WINESERVER_PID=
  fi
  if [ -n "$BRX_XVFB_PID" ]; then
    kill "$BRX_XVFB_PID" 2>/dev/null || true
    wait "$BRX_XVFB_PID" 2>/dev/null || true
    BRX_XVFB_PID=
  fi
}
