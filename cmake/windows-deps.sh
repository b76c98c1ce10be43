#!/usr/bin/env bash
# Cross-builds the Windows dependencies from Debian's source packages, at the versions the
# Linux build uses: OpenSSL 3 (static), libcurl over it (HTTP and HTTPS only), RE2 and
# GoogleTest/GoogleMock. Boost and fmt are used header-only from the Debian headers through a
# folder that holds only their symlinks.
#
# The result lives outside the checkout, under a key of the versions, the compiler and this
# script (~/.cache/ostrell/mingw/<key>); a finished key is reused as it is. Sources come
# through private apt lists, so the machine's apt setup is untouched.
#
#   cmake/windows-deps.sh [--print-prefix]   builds what is missing, then prints the prefix
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs="${OSTRELL_JOBS:-2}"
cache="${OSTRELL_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrell/mingw}"
host=x86_64-w64-mingw32
toolchain="$here/mingw-w64.cmake"

log() { echo "windows-deps: $*" >&2; }

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
v_openssl="$(version_of libssl-dev)"
v_curl="$(version_of libcurl4-openssl-dev)"
v_re2="$(version_of libre2-dev)"
v_gtest="$(version_of googletest)"
v_gcc="$($host-g++-posix -dumpfullversion)"
for v in v_openssl v_curl v_re2 v_gtest; do
  if [ -z "${!v}" ]; then log "missing the Debian package behind $v (./x bootstrap)"; exit 1; fi
done
# Binary versions may carry a rebuild suffix (+b1) that the source does not.
src_version() { echo "${1%+b[0-9]*}"; }

# How each library is built: a change to the steps below changes this line, and so the key.
recipe="openssl:mingw64,no-shared,no-tests curl:cmake,http-only,openssl,no-zlib re2:cmake,tables-from-unicode-data gtest:cmake,gmock"
stamp="openssl=$v_openssl curl=$v_curl re2=$v_re2 gtest=$v_gtest gcc=$v_gcc
$recipe
$(sha256sum "$toolchain" | cut -c1-64)"
key="$(printf '%s' "$stamp" | sha256sum | cut -c1-16)"
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# An interrupted build resumes at the first library it had not finished.
work="$cache/work-$key"
mkdir -p "$work" "$prefix"
done_step() { [ -f "$prefix/.done-$1" ]; }
finish_step() { touch "$prefix/.done-$1"; log "$1 done in $(( $(date +%s) - t0 ))s"; }
log "building into $prefix (work folder $work)"

# Private apt lists for the deb-src lines of the machine's own suites.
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

# fetch <source package> <version>: unpacks the patched source into $work and prints its
# folder. A version whose files the mirror no longer serves falls back to the newest other.
fetch() {
  local pkg="$1" want="$2" v tried=()
  rm -rf "$work/$pkg"-*/ 2>/dev/null || true
  for v in "$want" $(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null |
      awk '/^Version:/ {print $2}' | sort -urV); do
    [[ " ${tried[*]} " == *" $v "* ]] && continue
    tried+=("$v")
    if (cd "$work" && apt-get "${apt_opts[@]}" source -qq "$pkg=$v" >"$work/fetch-$pkg.log" 2>&1); then
      [ "$v" = "$want" ] || log "$pkg $want is not served; using $v"
      { grep -v "^$pkg " "$prefix/versions.txt" 2>/dev/null || true; echo "$pkg $v"; } >"$prefix/versions.new"
      mv "$prefix/versions.new" "$prefix/versions.txt"
      find "$work" -maxdepth 1 -type d -name "$pkg-*" | head -1
      return 0
    fi
  done
  log "could not fetch the source of $pkg"; cat "$work/fetch-$pkg.log" >&2
  return 1
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DOSTRELL_MINGW_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
}

t0=$(date +%s)
# OpenSSL: static libraries only.
if ! done_step openssl; then
src="$(fetch openssl "$(src_version "$v_openssl")")"
(
  cd "$src"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
    CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    -D_WIN32_WINNT=0x0A00 >"$work/openssl-configure.log"
  make -j"$jobs" build_libs >"$work/openssl-build.log" 2>&1
  make install_dev >"$work/openssl-install.log" 2>&1
)
finish_step openssl
fi

t0=$(date +%s)
if ! done_step googletest; then
# GoogleTest and GoogleMock from the machine's sources.
cmake_cross -S /usr/src/googletest -B "$work/gtest" -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON \
  >"$work/gtest.log"
cmake --build "$work/gtest" -j "$jobs" >>"$work/gtest.log"
cmake --install "$work/gtest" >>"$work/gtest.log"
finish_step googletest
fi

t0=$(date +%s)
if ! done_step curl; then
# libcurl: Debian's patches rename the library in the autotools files; its CMake build is
# untouched. HTTP(S) alone; no zlib (Wine carries a MinGW zlib that would be picked up).
src="$(fetch curl "$(src_version "$v_curl")")"
cmake_cross -S "$src" -B "$work/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none >"$work/curl.log"
cmake --build "$work/curl" -j "$jobs" >>"$work/curl.log"
cmake --install "$work/curl" >>"$work/curl.log"
finish_step curl
fi

t0=$(date +%s)
if ! done_step re2; then
# RE2: the Debian source lacks its generated tables; they are made the way Debian's own build
# does (its patch points the generators at the unicode-data package).
src="$(fetch re2 "$(src_version "$v_re2")")"
(
  cd "$src/re2"
  perl make_perl_groups.pl >perl_groups.cc.new && mv perl_groups.cc.new perl_groups.cc
  for t in casefold groups; do
    /usr/bin/python3 "make_unicode_$t.py" >"unicode_$t.cc.new" && mv "unicode_$t.cc.new" "unicode_$t.cc"
  done
) >"$work/re2-tables.log" 2>&1
cmake_cross -S "$src" -B "$work/re2" -DRE2_BUILD_TESTING=OFF >"$work/re2.log"
cmake --build "$work/re2" -j "$jobs" >>"$work/re2.log"
cmake --install "$work/re2" >>"$work/re2.log"
finish_step re2
fi

# Header-only libraries: a folder of symlinks, so /usr/include itself is never searched.
mkdir -p "$prefix/headers"
ln -sfn /usr/include/boost "$prefix/headers/boost"
ln -sfn /usr/include/fmt "$prefix/headers/fmt"
echo "boost $(version_of libboost1.81-dev) (headers)" >>"$prefix/versions.txt"
echo "fmt $(version_of libfmt-dev) (headers)" >>"$prefix/versions.txt"

printf '%s\n' "$stamp" >"$prefix/.complete"
rm -rf "$work"
log "done: $prefix"
echo "$prefix"
