#!/usr/bin/env bash
# Installs the build under a fresh prefix and checks what lands there.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/korvel-upgrade bin/korvel-mksample share/man/man1/korvel-upgrade.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$prefix/bin/korvel-upgrade" --version | grep -q "Korvel BBS Data File Updater v1.12 A43"
echo "installed: bin/korvel-upgrade bin/korvel-mksample share/man/man1/korvel-upgrade.1"
