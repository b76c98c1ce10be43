#!/usr/bin/env bash
# Builds the signed Windows installer from the Windows build's programs.
#
#   make_installer.sh <out setup.exe> <strip> --pkcs12=[file] --password-file=[file] <program.exe>...
#
# The programs are stripped and signed, packed by NSIS, and the installer is signed. The
# real certificate is a release secret given as a PKCS#12 file (and its password file);
# without one a throwaway test certificate is made beside the output, so every build signs.
set -euo pipefail
out="$1" strip="$2" pkcs12="${3#--pkcs12=}" passfile="${4#--password-file=}"
shift 4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(dirname "$out")/installer-work"
rm -rf "$work"
mkdir -p "$work/stage"

sign_args=()
if [ -n "$pkcs12" ]; then
  sign_args=(-pkcs12 "$pkcs12")
  if [ -n "$passfile" ]; then sign_args+=(-readpass "$passfile"); fi
else
  certs="$(dirname "$out")/test-codesign"
  mkdir -p "$certs"
  if [ ! -f "$certs/cert.pem" ] || ! openssl x509 -checkend 86400 -noout -in "$certs/cert.pem" >/dev/null 2>&1; then
    openssl req -x509 -newkey rsa:3072 -nodes -days 365 -subj "/CN=Ostrell Test Code Signing" \
      -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
      -keyout "$certs/key.pem" -out "$certs/cert.pem" >/dev/null 2>&1
    chmod 600 "$certs/key.pem"
  fi
  sign_args=(-certs "$certs/cert.pem" -key "$certs/key.pem")
fi
sign() {
  osslsigncode sign "${sign_args[@]}" -h sha256 -n "Ostrell" -i "https://ostrell.example/" \
    -in "$1" -out "$2" >/dev/null
}

# The uninstaller is written by NSIS itself; it is signed in place through this script.
cat >"$work/sign-in-place.sh" <<SIGN
#!/usr/bin/env bash
set -euo pipefail
osslsigncode sign $(printf '%q ' "${sign_args[@]}")-h sha256 -n Ostrell -in "\$1" -out "\$1.signed" >/dev/null
mv -f "\$1.signed" "\$1"
SIGN
chmod +x "$work/sign-in-place.sh"

defines=(-DSIGN_IN_PLACE="$work/sign-in-place.sh")
for program in "$@"; do
  exe="$(basename "$program")"
  "$strip" -o "$work/$exe" "$program"
  sign "$work/$exe" "$work/stage/$exe"
  case "$exe" in
    ostrell.exe) defines+=(-DHAVE_DESKTOP) ;;
    ostrell-service.exe) defines+=(-DHAVE_SERVICE) ;;
  esac
done
[ -f "$work/stage/ostrell-cli.exe" ] || { echo "make_installer: ostrell-cli.exe is not among the programs" >&2; exit 1; }
makensis -V2 -DSRCDIR="$work/stage" -DOUTFILE="$work/unsigned.exe" "${defines[@]}" "$here/ostrell.nsi"
sign "$work/unsigned.exe" "$out.tmp"
mv -f "$out.tmp" "$out"
rm -rf "$work"
