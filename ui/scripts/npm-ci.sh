#!/usr/bin/env bash
# npm ci when package-lock.json differs from the one last installed; builds of several
# folders (Linux, Windows) share ui/node_modules, so one installs at a time.
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ui"
exec 9>"$ui/.npm-install.lock"
flock 9
if ! cmp -s package-lock.json node_modules/.ostrell-installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.ostrell-installed-lock
fi
