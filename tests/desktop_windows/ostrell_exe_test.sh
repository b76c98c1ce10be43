#!/usr/bin/env bash
# The whole ostrell.exe under Wine. Without a WebView2 runtime it says so and exits 1; over the
# fake runtime of the shell tests (registered as the runtime, its page scripted) the page's
# InitialState reaches the application and is answered for Windows, a second start hands its
# zr: link to the first and exits 0, and the page's CloseAndQuit ends the program with 0.
#
#   ostrell_exe_test.sh <wine-run.sh> <prefix> <ostrell.exe> <fake EmbeddedBrowserWebView.dll>
set -euo pipefail
wine_run="$1" prefix="$2" exe="$3" fake="$4"
work="$(mktemp -d)"
key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  "$wine_run" "$prefix" reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "ostrell_exe_test: $*" >&2
  [ -f "$work/page/posts.txt" ] && cut -c1-300 "$work/page/posts.txt" >&2
  [ -f "$work/out" ] && tail -20 "$work/out" >&2
  exit 1
}
poll() {
  local until=$((SECONDS + $1)); shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}
win() { echo "Z:${1//\//\\}"; }
export APPDATA="$work/appdata" LOCALAPPDATA="$work/localappdata"
mkdir -p "$APPDATA" "$LOCALAPPDATA"

"$wine_run" "$prefix" reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1 || true
set +e
out="$("$wine_run" "$prefix" "$exe" 2>&1)"
rc=$?
set -e
[ "$rc" = 1 ] || fail "without a runtime: exit status $rc"
grep -qF "Error: the Microsoft Edge WebView2 Runtime is not installed" <<<"$out" || fail "without a runtime it said: $out"

runtime="$work/runtime/120.0.2210.91"
mkdir -p "$runtime/EBWebView/x64" "$work/page"
cp "$fake" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
"$wine_run" "$prefix" reg add "$key" /v EBWebView /d "$(win "$runtime")" /f /reg:32 >/dev/null
printf '%s\t%s\n' \
  '' '{"t":"call","id":1,"m":"InitialState","a":[]}' \
  '"n":"zr:launch-link"' '{"t":"call","id":2,"m":"CloseAndQuit","a":[]}' >"$work/page/page.txt"
FAKE_WEBVIEW2_PAGE="$(win "$work/page")" "$wine_run" "$prefix" "$exe" >"$work/out" 2>&1 &
pid=$!
posts="$work/page/posts.txt"
poll 60 grep -q '"t":"ret","id":1,' "$posts" 2>/dev/null || fail "no answer to InitialState"
grep '"t":"ret","id":1,' "$posts" | grep -q '"ok":true' || fail "InitialState failed"
grep '"t":"ret","id":1,' "$posts" | grep -q '"platform":"windows"' || fail "not answered for Windows"

set +e
"$wine_run" "$prefix" "$exe" "ZR://10.0.0.1:443/tok%2B1" >"$work/second" 2>&1
rc=$?
set -e
[ "$rc" = 0 ] || fail "the second start: exit status $rc: $(cat "$work/second")"
poll 30 grep -q '"n":"zr:launch-link"' "$posts" || fail "no zr:launch-link"
grep '"n":"zr:launch-link"' "$posts" | grep -qF '"p":{"server":"10.0.0.1:443","secretKey":"tok+1"}' ||
  fail "the link's request: $(grep '"n":"zr:launch-link"' "$posts")"
grep -q '"n":"zr:window-shown"' "$posts" || fail "no zr:window-shown"

set +e
wait "$pid"
rc=$?
set -e
pid=
[ "$rc" = 0 ] || fail "CloseAndQuit: exit status $rc"
echo "ostrell_exe_test: ok"
