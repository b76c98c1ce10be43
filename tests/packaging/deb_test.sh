#!/usr/bin/env bash
# The Linux package as a user gets it: CPack makes it from this build, lintian and
# desktop-file-validate check it, and dpkg installs it into a throwaway root (its own
# database; the maintainer scripts run outside a chroot and see DPKG_ROOT), where its
# programs run; removing and purging it leaves nothing behind.
#
#   deb_test.sh <build dir>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/out/ostrell_0.9.19_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

# The one warning left is explained: the desktop entry names the desktop program, which
# this build does not make yet.
suppress=()
dpkg-deb -c "$deb" | grep -q '\./usr/bin/ostrell$' || suppress=(--suppress-tags desktop-command-not-in-package)
lintian --tag-display-limit 0 "${suppress[@]}" "$deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian is not clean"; fi

mkdir -p "$work/x"
dpkg-deb -x "$deb" "$work/x"
desktop-file-validate "$work/x/usr/share/applications/ostrell.desktop" || fail "desktop entry"
for p in usr/bin/ostrell-cli usr/sbin/ostrell-service; do
  if readelf -S "$work/x/$p" | grep -q '\.symtab'; then fail "$p is not stripped"; fi
done
grep -q '^ExecStart=/usr/sbin/ostrell-service ' "$work/x/usr/lib/systemd/system/ostrell.service" || fail "unit path"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends "$@"; }
dpkg_root -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install"; }
dpkg --root="$root" -s ostrell | grep -q '^Status: install ok installed' || fail "not installed"
"$root/usr/bin/ostrell-cli" --help | grep -q 'update check|start' || fail "ostrell-cli does not run"
set +e
"$root/usr/sbin/ostrell-service" --help >"$work/svc.log" 2>&1
set -e
grep -q 'usage: ostrell-service' "$work/svc.log" || fail "ostrell-service does not run"
[ -f "$root/usr/share/icons/hicolor/256x256/apps/ostrell.png" ] || fail "icon"

dpkg_root -r ostrell >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "remove"; }
dpkg_root -P ostrell >>"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "purge"; }
left="$(find "$root" -mindepth 1 -not -path "$root/var*" -not -type d)"
[ -z "$left" ] || fail "left after purge: $left"
echo "deb_test: ok"
