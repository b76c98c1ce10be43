#!/usr/bin/env bash
# Fetches lwIP's Debian source package (the version in cmake/lwip.version) into a folder
# outside the checkout, ~/.cache/ostrell/lwip/<version>, which the build compiles with our
# own options (src/userstack/lwipopts.h). A finished folder is reused without any network.
# The source comes through a private apt list, so the machine's apt setup is untouched.
#
#   cmake/lwip-source.sh [--print]   fetches what is missing, then prints the folder
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
version="$(tr -d ' \n' <"$here/lwip.version")"
cache="${OSTRELL_LWIP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrell/lwip}"
dest="$cache/$version"

log() { echo "lwip-source: $*" >&2; }

if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
cat >"$apt_dir/sources.list" <<'LIST'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq

work="$cache/work-$$"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# The pinned version first; a mirror that no longer serves it gives the newest 2.1 release.
fetched=""
for v in "$version" $(apt-cache "${apt_opts[@]}" showsrc lwip 2>/dev/null |
    awk '/^Version:/ {print $2}' | grep '^2\.1\.' | sort -urV); do
  if (cd "$work" && apt-get "${apt_opts[@]}" source -qq "lwip=$v" >"$work/fetch.log" 2>&1); then
    fetched="$v"
    break
  fi
done
if [ -z "$fetched" ]; then
  log "could not fetch the source of lwip"; cat "$work/fetch.log" >&2
  exit 1
fi
[ "$fetched" = "$version" ] || log "lwip $version is not served; using $fetched"
src="$(find "$work" -maxdepth 1 -type d -name 'lwip-*' | head -1)"
if [ ! -f "$src/src/core/tcp.c" ] || [ ! -f "$src/src/include/lwip/tcp.h" ]; then
  log "the lwip source in $src lacks src/core/tcp.c"
  exit 1
fi
rm -rf "$dest"
mv "$src" "$dest"
echo "$fetched" >"$dest/.complete"
log "lwip $fetched in $dest"
echo "$dest"
