#!/usr/bin/env bash
# The Windows command line against the simulator: ostrell-cli.exe runs under Wine, the
# Linux build's zr-testnode natively, and the two talk over the host's loopback.
#
#   wine_e2e.sh <case> <wine-run.sh> <wine prefix> <ostrell-cli.exe> <zr-testnode> <certs> <accounts>
#
# The simulator takes the protocol's own ports (8603, 443) on the first free address of the
# loopback range the suite reserves for them, so the case runs next to the Linux tests.
set -euo pipefail
case_name="$1" wine_run="$2" prefix="$3" cli="$4" node="$5" certs="$6" accounts="$7"

if [ ! -x "$node" ]; then
  echo "wine_e2e: no simulator at $node (build the Linux build's zr-testnode first)" >&2
  exit 1
fi
work="$(mktemp -d)"
node_pid=
trap 'if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null; wait "$node_pid" 2>/dev/null; fi; rm -rf "$work"' EXIT

host=
start=$((RANDOM % 32))
for i in $(seq 0 31); do
  h="127.77.1.$((1 + (start + i) % 32))"
  # The preferred node of the demo profile lives at the simulator's own address.
  sed "s/\"127\.0\.0\.2\"/\"$h\"/" "$accounts" >"$work/accounts.json"
  "$node" --config "$work/accounts.json" --tcp "$h:8603" --ws "$h:443" --cert "$certs/server.pem" \
    --key "$certs/server.key" --udp "$h:0" 2>"$work/node.log" &
  node_pid=$!
  # The simulator says so on standard error once it listens, or exits when an address is taken.
  for _ in $(seq 100); do
    grep -q "control tcp" "$work/node.log" && break
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "control tcp" "$work/node.log"; then
    host="$h"
    break
  fi
  wait "$node_pid" 2>/dev/null || true
  node_pid=
done
if [ -z "$host" ]; then
  echo "wine_e2e: no reserved loopback address was free for the simulator:" >&2
  cat "$work/node.log" >&2
  exit 1
fi

export OSTRELL_CLOCK_SOURCE=none SSL_CERT_FILE="$certs/ca.pem"
# The command's own configuration folder, inside the run's scratch folder. Wine replaces the
# APPDATA a Unix parent exports with the prefix's shared profile; a Windows parent's stays,
# so the command starts under cmd, which sets it.
appdata="$work/appdata"
mkdir -p "$appdata"
winpath() { echo "Z:${1//\//\\}"; }
failures=0

# expect <status> <output prefix> <args...>; the output stays in $last_out.
last_out=""
expect() {
  local want_status="$1" want_out="$2"
  shift 2
  local out status=0
  out="$("$wine_run" "$prefix" cmd /c "set APPDATA=$(winpath "$appdata")&& $(winpath "$cli") $*" 2>&1)" ||
    status=$?
  last_out="$out"
  if [ "$status" != "$want_status" ] || [[ "$out" != "$want_out"* ]]; then
    echo "FAIL: ostrell-cli $*: exit $status (want $want_status), output:" >&2
    echo "$out" >&2
    echo "  want it to start with: $want_out" >&2
    failures=$((failures + 1))
  else
    echo "ok: ostrell-cli $* -> exit $status"
    echo "$out" | sed "s/^/  /"
  fi
}

case "$case_name" in
  profile)
    expect 0 '{"Username":"demo-0001"' profile "vpn://$host:999/demo-token-0001"
    expect 0 '{"Username":"demo-0001"' --transport ws profile "zr://$host:443/demo-token-0001"
    expect 1 "EOF" profile "vpn://$host:999/not-a-customer"
    if [ ! -s "$appdata/ZR VPN/device.id" ]; then
      echo "FAIL: the device ID went elsewhere than the run's own APPDATA" >&2
      failures=$((failures + 1))
    fi
    ;;
  probe)
    expect 0 "node: " probe "vpn://$host:443/demo-token-0001"
    expect 0 "node: " --transport quic probe "vpn://$host:443/demo-token-0001"
    if [[ "$last_out" != *"transport: quic (datagrams)"* ]]; then
      echo "FAIL: the QUIC probe did not run on datagrams" >&2
      failures=$((failures + 1))
    fi
    ;;
  *)
    echo "wine_e2e: unknown case $case_name" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "wine_e2e: $case_name: $failures failed" >&2
  exit 1
fi
