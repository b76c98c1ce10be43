#!/usr/bin/env bash
# The self-update end to end under Wine: ostrell-cli.exe finds build 920 in the signed
# manifest of the provider's web server (Python, natively), downloads this build's signed
# ostrell-setup.exe, verifies it and starts it with /S; the programs appear in Wine's
# Program Files with their uninstall entry and the tunnel service registered, and the
# uninstaller's /S removes them again.
#
#   wine_update_e2e.sh <wine-run.sh> <prefix> <ostrell-cli.exe> <ostrell-setup.exe> <certs> <fixtures> <python>
set -euo pipefail
wine_run="$1" prefix="$2" cli="$3" setup="$4" certs="$5" fixtures="$6" python="$7"
work="$(mktemp -d)"
server_pid=
trap 'if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
fail() { echo "wine_update_e2e: $*" >&2; exit 1; }
[ -f "$setup" ] || fail "no installer at $setup"

# poll <seconds> <command…>: until the command succeeds.
poll() {
  local until=$((SECONDS + $1)); shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

"$python" "$fixtures/provider_web_server.py" --certs "$certs" --port 0 --key-file "$work/key" >"$work/server.out" 2>&1 &
server_pid=$!
poll 20 grep -q '^PORT ' "$work/server.out" || fail "the web server did not start"
port="$(sed -n 's/^PORT //p' "$work/server.out")"
url="https://localhost:$port"
sha="$(sha256sum "$setup" | cut -d' ' -f1)"
curl -sf --cacert "$certs/ca.pem" -X POST "$url/control/state" --data-binary @- >/dev/null <<JSON || fail "state"
{"files":{"setup":{"path":"$setup"}},
 "update":{"platform":"windows","current_version":"0.9.20","current_build":{"n":"920"},
  "minimum_supported_build":{"n":"900"},"download_url":"$url/files/setup","sha256":"${sha^^}",
  "force_update":false,"release_notes":"test"}}
JSON

pf="$prefix/drive_c/Program Files/Ostrell"
menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Ostrell"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ostrell'
svc='HKLM\System\CurrentControlSet\Services\Ostrell'
# A copy left by an interrupted earlier run goes first.
if [ -f "$pf/uninstall.exe" ]; then
  "$wine_run" "$prefix" "C:\\Program Files\\Ostrell\\uninstall.exe" /S >/dev/null 2>&1 || true
  poll 60 test ! -e "$pf" || fail "could not remove an earlier installation"
fi

export OSTRELL_MANIFEST_URL="$url/.well-known/zr/infra.json" OSTRELL_MANIFEST_KEY="$(cat "$work/key")"
export SSL_CERT_FILE="$certs/ca.pem" OSTRELL_CLOCK_SOURCE=none APPDATA="$work/appdata"
mkdir -p "$APPDATA"
out="$("$wine_run" "$prefix" "$cli" update check 2>&1)" || fail "update check: $out"
[[ "$out" == '{"version":"0.9.20","build":920,'* ]] || fail "update check said: $out"
out="$("$wine_run" "$prefix" "$cli" update start 2>&1)" || fail "update start: $out"
echo "$out" | sed 's/^/  /'
grep -qF 'event zr:update-progress {"phase":"download","percent":0}' <<<"$out" || fail "no download progress"
grep -qF 'event zr:update-progress {"phase":"verify","percent":100}' <<<"$out" || fail "not verified"
grep -qF 'event zr:update-launching "0.9.20"' <<<"$out" || fail "not launched"

# The installer runs on after the command has quit.
poll 120 test -f "$menu/Uninstall Ostrell.lnk" || fail "the silent installation did not finish"
poll 30 test -f "$pf/uninstall.exe" || fail "no uninstaller"
cmp -s "$pf/ostrell-cli.exe" "$cli" && fail "the installed program is not the stripped, signed one"
out="$("$wine_run" "$prefix" "C:\\Program Files\\Ostrell\\ostrell-cli.exe" --help 2>&1)" || fail "installed program: $out"
grep -q 'update check|start' <<<"$out" || fail "installed program said: $out"
out="$("$wine_run" "$prefix" reg query "$key" /v DisplayName 2>&1)" || fail "no uninstall entry: $out"
grep -q 'Ostrell' <<<"$out" || fail "uninstall entry: $out"
service_registered() {
  out="$("$wine_run" "$prefix" reg query "$svc" /v ImagePath 2>&1)" &&
    grep -qiF 'C:\Program Files\Ostrell\ostrell-service.exe' <<<"$out"
}
poll 30 service_registered || fail "the service is not registered with its program: $out"
ca="$(dirname "$setup")/test-codesign/cert.pem"
if [ -f "$ca" ]; then
  osslsigncode verify -CAfile "$ca" -in "$setup" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "installer signature"; }
  for f in ostrell-cli.exe ostrell-service.exe uninstall.exe; do
    osslsigncode verify -CAfile "$ca" -in "$pf/$f" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "signature of $f"; }
  done
fi

"$wine_run" "$prefix" "C:\\Program Files\\Ostrell\\uninstall.exe" /S >/dev/null 2>&1 || true
poll 60 test ! -e "$pf" || fail "the uninstaller left $(ls "$pf")"
poll 10 test ! -e "$menu" || fail "the Start menu entry is still there"
if "$wine_run" "$prefix" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if "$wine_run" "$prefix" reg query "$svc" >/dev/null 2>&1; then fail "the service is still registered"; fi
echo "wine_update_e2e: ok"
