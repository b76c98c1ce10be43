#!/usr/bin/env bash
# Crash safety of the proxy mode on Windows: ostrell-cli.exe under Wine points the Internet
# Settings of Wine's real registry at its local proxy and kills itself (TerminateProcess)
# before each step of the change and of the restore; the next start, the restore-only start
# and the RunOnce command each put the user's values back exactly, and the mark and the
# RunOnce entry are gone afterwards. While another process holds the running marker, the
# restore-only start leaves the settings to it.
#
#   wine_proxy_crash.sh <wine-run.sh> <wine prefix> <ostrell-cli.exe> <certs> <fixtures> [<probe.exe>]
set -euo pipefail
wine_run="$1" prefix="$2" cli="$3" certs="$4" fixtures="$5" probe="${6:-}"

work="$(mktemp -d)"
ms_pid=
trap 'if [ -n "$ms_pid" ]; then kill "$ms_pid" 2>/dev/null; wait "$ms_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
python3 "$fixtures/manifest_test_server.py" --certs "$certs" --key-file "$work/key.txt" >"$work/ms.out" 2>&1 &
ms_pid=$!
for _ in $(seq 200); do grep -q '^PORT ' "$work/ms.out" && break; sleep 0.05; done
port="$(sed -n 's/^PORT //p' "$work/ms.out")"
[ -n "$port" ] || { echo "wine_proxy_crash: the manifest server did not start" >&2; cat "$work/ms.out" >&2; exit 1; }

export OSTRELL_CLOCK_SOURCE=none SSL_CERT_FILE="$certs/ca.pem"
export OSTRELL_MANIFEST_URL="https://127.0.0.1:$port/manifest?h=localhost" OSTRELL_MANIFEST_KEY="$(cat "$work/key.txt")"
# Wine gives its programs the prefix's own %AppData%, whatever the environment says.
prefs="$prefix/drive_c/users/$(id -un)/AppData/Roaming/ZR VPN/prefs.json"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
runonce='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'
reg() { "$wine_run" "$prefix" reg "$@" >/dev/null 2>&1; }
# The values this client handles, as reg prints them.
values() {
  "$wine_run" "$prefix" reg query "$key" /s 2>/dev/null |
    grep -E '^\s+(ProxyEnable|ProxyServer|ProxyOverride|AutoConfigURL|DefaultConnectionSettings)\s' | sort || true
}
runonce_cmd() {
  "$wine_run" "$prefix" reg query "$runonce" /v OstrellProxyRestore 2>/dev/null | sed -n 's/^\s*OstrellProxyRestore\s*REG_SZ\s*//p'
}

# The user's own settings: a manual proxy, a PAC script, a record with automatic detection on.
reg delete "$key" /v ProxyOverride /f || true
reg add "$key" /v ProxyEnable /t REG_DWORD /d 1 /f
reg add "$key" /v ProxyServer /t REG_SZ /d corp.example:3128 /f
reg add "$key" /v AutoConfigURL /t REG_SZ /d http://wpad/proxy.pac /f
reg add "$key\\Connections" /v DefaultConnectionSettings /t REG_BINARY \
  /d 46000000070000000900000000000000000000000000000000000000 /f
reg delete "$runonce" /v OstrellProxyRestore /f || true
before="$(values)"
[ -n "$before" ] || { echo "wine_proxy_crash: could not write the user's settings" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
series() {
  local status=0
  OSTRELL_TEST_KILL_BEFORE_STEP="$1" "$wine_run" "$prefix" "$cli" connect vpn://localhost:999/crash-token \
    --series --mode proxy >"$work/series.out" 2>&1 || status=$?
  echo "$status"
}

# Six changes with the notification, then six restores with it.
for step in $(seq 1 12); do
  status="$(series "$step")"
  [ "$status" = 137 ] || { fail "step $step: the run was not killed (exit $status)"; cat "$work/series.out" >&2; continue; }
  grep -q '"system_proxy_set": true' "$prefs" || fail "step $step: no mark in prefs.json"
  cmd="$(runonce_cmd | tr -d '\r')"
  [ -n "$cmd" ] || fail "step $step: no RunOnce entry"
  if [ -n "$probe" ] && [ "$step" = 7 ]; then
    # Killed with the settings changed, and an instance runs (the probe holds its marker):
    # the restore-only start does nothing.
    "$wine_run" "$prefix" "$probe" hold "$work/held" "$work/release" >/dev/null 2>&1 &
    hold_pid=$!
    for _ in $(seq 600); do [ -f "$work/held" ] && break; sleep 0.05; done
    [ -f "$work/held" ] || fail "the probe did not take the running marker"
    changed="$(values)"
    [ "$changed" != "$before" ] || fail "step $step: the settings were not changed"
    "$wine_run" "$prefix" "$cli" --restore-system-proxy || fail "the restore-only start with an instance running failed"
    [ "$(values)" = "$changed" ] || fail "the restore-only start changed the settings while an instance runs"
    grep -q '"system_proxy_set": true' "$prefs" || fail "the restore-only start cleared the mark while an instance runs"
    touch "$work/release"
    wait "$hold_pid" || true
    echo "ok: the restore-only start left the settings to the running instance"
  fi
  case $((step % 3)) in
    0) how="the next start"; "$wine_run" "$prefix" "$cli" call GetProxyStatus >/dev/null 2>&1 || fail "step $step: call failed" ;;
    1) how="the restore-only start"; "$wine_run" "$prefix" "$cli" --restore-system-proxy || fail "step $step: restore failed" ;;
    2) how="the RunOnce command"
       # "<exe>" <argument>, run as Windows runs it at the next logon.
       exe="${cmd#\"}"; exe="${exe%%\"*}"; arg="${cmd##*\" }"
       [ "$arg" = --restore-system-proxy ] || fail "step $step: RunOnce holds $cmd"
       "$wine_run" "$prefix" "$exe" "$arg" >/dev/null 2>&1 || fail "step $step: the RunOnce command failed" ;;
  esac
  after="$(values)"
  if [ "$after" != "$before" ]; then
    fail "step $step, $how: the values differ"
    diff <(echo "$before") <(echo "$after") >&2 || true
  elif grep -q system_proxy "$prefs"; then
    fail "step $step, $how: the mark is still there"
  elif [ -n "$(runonce_cmd)" ]; then
    fail "step $step, $how: the RunOnce entry is still there"
  else
    echo "ok: killed before step $step, undone by $how"
  fi
done

# A run that ends by itself (the node cannot be reached) restores on its own.
status="$(series "")"
[ "$(values)" = "$before" ] || fail "a run that ended by itself left the values changed"
[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all steps undone"
