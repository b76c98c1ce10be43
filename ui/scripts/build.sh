#!/usr/bin/env bash
# Builds the page into OUT: index.html, app.js, app.css and emoji.ttf. Installs the npm
# packages from the lock file first when it changed since the last install.
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: build.sh OUT}"
cd "$ui"
"$ui/scripts/npm-ci.sh"
mkdir -p "$out"
tmp="$(mktemp -d "$out/.build.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
node node_modules/typescript/bin/tsc --noEmit -p "$ui"
# The font goes in through Vite's public folder, copied as it is.
mkdir -p "$tmp/public" "$tmp/out"
/usr/bin/python3 "$ui/scripts/emoji_subset.py" "$tmp/public/emoji.ttf"
OSTRELL_UI_PUBLIC="$tmp/public" OSTRELL_UI_OUT="$tmp/out" node node_modules/vite/bin/vite.js build --logLevel warn
for f in index.html app.js app.css emoji.ttf; do
  [ -s "$tmp/out/$f" ] || { echo "ui: the build made no $f" >&2; exit 1; }
done
for f in index.html app.js app.css emoji.ttf; do mv -f "$tmp/out/$f" "$out/$f"; done
