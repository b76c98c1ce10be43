#!/usr/bin/env bash
# Cross-builds the Windows dependencies from Debian's source packages, at the versions the
# Linux build uses: OpenSSL 3 (static), libcurl over it (HTTP and HTTPS only), RE2 and
# GoogleTest/GoogleMock; then the QUIC stack: gmp, nettle, GnuTLS (static, minimal) and
# ngtcp2 with its GnuTLS crypto helper. Boost and fmt are used header-only from the Debian
# headers through a folder that holds only their symlinks.
#
# The result lives outside the checkout, under a key of the versions, the compiler and this
# script's first libraries (~/.cache/ostrell/mingw/<key>). The QUIC libraries are further
# steps of the same folder, each marked done under a key of its own version and recipe and
# those of the steps before it, so a folder finished before them gains only those. A
# finished folder is reused as it is. Sources come through private apt lists, so the
# machine's apt setup is untouched.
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
v_gmp="$(version_of libgmp-dev)"
v_nettle="$(version_of nettle-dev)"
v_gnutls="$(version_of libgnutls28-dev)"
v_ngtcp2="$(version_of libngtcp2-dev)"
v_gcc="$($host-g++-posix -dumpfullversion)"
for v in v_openssl v_curl v_re2 v_gtest v_gmp v_nettle v_gnutls v_ngtcp2; do
  if [ -z "${!v}" ]; then log "missing the Debian package behind $v (./x bootstrap)"; exit 1; fi
done
# Binary versions may carry a rebuild suffix (+b1) that the source does not.
src_version() { echo "${1%+b[0-9]*}"; }

# How each library is built: a change to the steps below changes this line, and so the key.
recipe="openssl:mingw64,no-shared,no-tests,no-autoload-config,no-module,no-dso curl:cmake,http-only,openssl,no-zlib,no-config-load re2:cmake,tables-from-unicode-data gtest:cmake,gmock"
stamp="openssl=$v_openssl curl=$v_curl re2=$v_re2 gtest=$v_gtest gcc=$v_gcc
$recipe
$(sha256sum "$toolchain" | cut -c1-64)"
key="$(printf '%s' "$stamp" | sha256sum | cut -c1-16)"
prefix="$cache/$key"

# The QUIC libraries join the folder above as further steps. Each step's done-marker carries a
# key of its version and recipe chained to the keys of the steps it builds on: a new GnuTLS
# rebuilds GnuTLS and ngtcp2 alone, and the folder's own key stays as it was.
quic_steps=(
  "gmp=$v_gmp autoreconf,static"
  "nettle=$v_nettle static,fat,hogweed-over-gmp,O2"
  "gnutls=$v_gnutls static,minimal,included-tasn1-unistring,ncrypt-linked,no-system-config,O2"
  "gnutls-header=$v_gnutls static-data-not-dllimport"
  "ngtcp2=$v_ngtcp2 cmake,static,crypto-gnutls"
)
declare -A quic_key
chain=""
for step in "${quic_steps[@]}"; do
  chain="$(printf '%s\n%s' "$chain" "$step" | sha256sum | cut -c1-16)"
  quic_key[${step%%=*}]="$chain"
done
quic_marker() { echo "$prefix/.done-quic-${quic_key[$1]}-$1"; }

finished() {
  [ -f "$prefix/.complete" ] && [ -f "$prefix/.complete-quic" ] || return 1
  local s
  for s in "${!quic_key[@]}"; do [ -f "$(quic_marker "$s")" ] || return 1; done
}

if finished; then
  echo "$prefix"
  exit 0
fi

# One build per folder at a time: every worktree on the machine shares the cache.
mkdir -p "$cache"
exec 9>"$cache/.lock-$key"
if ! flock -n 9; then
  log "waiting for another build of $prefix"
  flock 9
fi
if finished; then
  echo "$prefix"
  exit 0
fi

# An interrupted build resumes at the first library it had not finished.
work="$cache/work-$key"
mkdir -p "$work" "$prefix"
done_step() { [ -f "$prefix/.done-$1" ]; }
finish_step() { touch "$prefix/.done-$1"; log "$1 done in $(( $(date +%s) - t0 ))s"; }
log "building into $prefix (work folder $work)"
trap 'log "failed; the logs are in $work"' ERR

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
  # The compiled-in folders become C:\root\... on Windows, which any user may create: no
  # configuration file is read and nothing is loaded from them.
  ./Configure mingw64 no-shared no-tests no-autoload-config no-module no-dso --cross-compile-prefix=$host- \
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
  -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON >"$work/curl.log"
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

if [ ! -f "$prefix/.complete" ]; then
# Header-only libraries: a folder of symlinks, so /usr/include itself is never searched.
mkdir -p "$prefix/headers"
ln -sfn /usr/include/boost "$prefix/headers/boost"
ln -sfn /usr/include/fmt "$prefix/headers/fmt"
echo "boost $(version_of libboost1.81-dev) (headers)" >>"$prefix/versions.txt"
echo "fmt $(version_of libfmt-dev) (headers)" >>"$prefix/versions.txt"

printf '%s\n' "$stamp" >"$prefix/.complete"
fi

# The QUIC stack. Until its last step is done the folder does not claim it.
quic_done() { [ -f "$(quic_marker "$1")" ]; }
quic_finish() {
  local marker
  marker="$(quic_marker "$1")"
  # A marker of an earlier version or recipe of the step no longer holds.
  find "$prefix" -maxdepth 1 -name ".done-quic-*-$1" ! -name "${marker##*/}" -delete
  touch "$marker"
  log "$1 done in $(( $(date +%s) - t0 ))s"
}
rm -f "$prefix/.complete-quic"

# Autotools builds: the cross compiler, Windows 10 APIs (GnuTLS then links ncrypt and bcrypt
# rather than loading them at run time), and only this folder's packages and libraries.
autotools_env=(env CC="$host-gcc-posix"
  CPPFLAGS="-I$prefix/include -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00" LDFLAGS="-L$prefix/lib"
  PKG_CONFIG="pkg-config --static" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
  PKG_CONFIG_SYSROOT_DIR=)
autotools_dirs=(--host=$host --prefix="$prefix" --libdir="$prefix/lib"
  --disable-shared --enable-static)

t0=$(date +%s)
if ! quic_done gmp; then
# gmp: Debian's patch takes the manual out of the build files, which are then regenerated.
src="$(fetch gmp "$(src_version "$v_gmp")")"
(
  cd "$src"
  autoreconf -fi >"$work/gmp-autoreconf.log" 2>&1
  "${autotools_env[@]}" ./configure "${autotools_dirs[@]}" >"$work/gmp-configure.log" 2>&1
  make -j"$jobs" >"$work/gmp-build.log" 2>&1
  make install >"$work/gmp-install.log" 2>&1
)
quic_finish gmp
fi

t0=$(date +%s)
if ! quic_done nettle; then
# nettle with hogweed over gmp (GnuTLS needs both); the fat library picks AES-NI, SHA-NI and
# PCLMUL at run time, as Debian's does. The tools, tests and examples are not built.
src="$(fetch nettle "$(src_version "$v_nettle")")"
(
  cd "$src"
  "${autotools_env[@]}" CFLAGS=-O2 ./configure "${autotools_dirs[@]}" --enable-fat \
    --disable-documentation --disable-openssl >"$work/nettle-configure.log" 2>&1
  make -j"$jobs" all-here >"$work/nettle-build.log" 2>&1
  make install-here >"$work/nettle-install.log" 2>&1
)
if [ ! -f "$prefix/lib/libhogweed.a" ]; then
  log "nettle was built without hogweed (gmp not found?): see $work/nettle-configure.log"
  exit 1
fi
quic_finish nettle
fi

t0=$(date +%s)
if ! quic_done gnutls; then
# GnuTLS, static and minimal: its own copies of libtasn1 and libunistring, no p11-kit, TPM,
# IDN, compression, NLS, C++, Guile, tools, documentation or tests. No system-wide priority
# file either: its default path, /etc/gnutls/config, is C:\etc\gnutls\config on Windows, in
# a folder any user may create, and would steer the service's TLS. Debian's patches touch the
# build files, which are regenerated the way its own build does (without the gettext 0.20
# macros, which the installed gettext replaces, and without gtk-doc).
src="$(fetch gnutls28 "$(src_version "$v_gnutls")")"
(
  cd "$src"
  stale="$(grep -rl gettext-0.20 m4/ || true)"
  [ -z "$stale" ] || rm -f $stale
  GTKDOCIZE="echo DISABLED" autoreconf -fi >"$work/gnutls-autoreconf.log" 2>&1
  "${autotools_env[@]}" CFLAGS=-O2 GMP_CFLAGS="-I$prefix/include" GMP_LIBS="-L$prefix/lib -lgmp" \
    ./configure "${autotools_dirs[@]}" --disable-doc --disable-gtk-doc --disable-tools \
    --disable-tests --disable-cxx --disable-guile --disable-nls --disable-libdane \
    --disable-openssl-compatibility --disable-valgrind-tests --disable-full-test-suite \
    --disable-rpath --without-p11-kit --without-tpm --without-tpm2 --without-idn \
    --without-zlib --without-brotli --without-zstd --with-included-libtasn1 \
    --with-included-unistring --with-system-priority-file= >"$work/gnutls-configure.log" 2>&1
  make -j"$jobs" >"$work/gnutls-build.log" 2>&1
  make install >"$work/gnutls-install.log" 2>&1
)
quic_finish gnutls
fi

t0=$(date +%s)
if ! quic_done gnutls-header; then
# GnuTLS's header declares its data (gnutls_free, gnutls_malloc, the group parameters) as a
# DLL's on Windows, with no switch for the static library; the linker then looks for
# __imp_gnutls_free and the like, which a static library does not have. This folder holds
# only the static library, so its header declares them as plain externs.
header="$prefix/include/gnutls/gnutls.h"
dllimport='^#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)$'
static='#if 0 /* a static library: nothing comes from a DLL */'
if grep -q "$dllimport" "$header"; then
  sed -i "s|$dllimport|$static|" "$header"
elif ! grep -qF "$static" "$header"; then
  log "$header no longer has the line that makes its data a DLL's"
  exit 1
fi
quic_finish gnutls-header
fi

t0=$(date +%s)
if ! quic_done ngtcp2; then
# ngtcp2: the library and its GnuTLS crypto helper, static; no OpenSSL helper, so no examples.
src="$(fetch ngtcp2 "$(src_version "$v_ngtcp2")")"
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
cmake_cross -S "$src" -B "$work/ngtcp2" -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
  -DGNUTLS_INCLUDE_DIR="$prefix/include" -DGNUTLS_LIBRARY="$prefix/lib/libgnutls.a" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON \
  >"$work/ngtcp2.log"
cmake --build "$work/ngtcp2" -j "$jobs" >>"$work/ngtcp2.log"
cmake --install "$work/ngtcp2" >>"$work/ngtcp2.log"
if [ ! -f "$prefix/lib/libngtcp2_crypto_gnutls_static.a" ]; then
  log "ngtcp2 was built without its GnuTLS helper: see $work/ngtcp2.log"
  exit 1
fi
quic_finish ngtcp2
fi

printf '%s\n' "${quic_steps[@]}" >"$prefix/.complete-quic"
rm -rf "$work"
log "done: $prefix"
echo "$prefix"
