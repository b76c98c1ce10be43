#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: the test launcher of that build.
#
#   wine-run.sh <prefix> <program.exe> [args...]   runs it in the Wine prefix <prefix>
#   wine-run.sh --stop <prefix>                    stops that prefix's wineserver
#
# The prefix is private to the build folder and made on first use. One wineserver is kept
# alive across the runs (a program then starts in a fraction of a second rather than one);
# it ends 10 minutes after its last program, or with --stop. Wine's own helper processes
# start while no caller's pipe is open, and a program's output goes through files, since
# those helpers would otherwise hold a caller's pipe open until the server goes.
set -euo pipefail

if [ "${1:-}" = --stop ]; then
  WINEPREFIX="$2" wineserver -k 2>/dev/null || true
  exit 0
fi

prefix="$1"
shift
export WINEPREFIX="$prefix" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine="$(command -v wine64 || command -v wine)"

mkdir -p "$(dirname "$prefix")"
{
  # The lock is our own: the programs started here must not inherit it.
  flock 9
  if [ ! -f "$prefix/.ready" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix"
    wineserver -p600 </dev/null >/dev/null 2>&1 9>&-
    wineboot -i </dev/null >"$prefix.boot.log" 2>&1 9>&-
    "$wine" cmd /c exit 0 </dev/null >>"$prefix.boot.log" 2>&1 9>&- || true
    touch "$prefix/.ready"
  else
    wineserver -p600 </dev/null >/dev/null 2>&1 9>&- || true
  fi
  # Windows (hidden ones included) without an X display: Wine's null graphics driver. The
  # processes the boot started keep the driver they started with, so the prefix's server is
  # restarted once after the change; no program of ours runs yet (they wait for this lock).
  if [ ! -f "$prefix/.graphics-null" ]; then
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >>"$prefix.boot.log" 2>&1 9>&- || true
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -p600 </dev/null >/dev/null 2>&1 9>&-
    "$wine" cmd /c exit 0 </dev/null >>"$prefix.boot.log" 2>&1 9>&- || true
    touch "$prefix/.graphics-null"
  fi
} 9>"$prefix.lock"

out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
set +e
"$wine" "$@" >"$out" 2>"$err"
rc=$?
set -e
# The C runtime writes text with CRLF line ends.
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit "$rc"
