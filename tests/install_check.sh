#!/usr/bin/env bash
# Installs a build under fresh prefixes and checks what lands there:
#  - a plain install holds the updater, its manual page (gzipped), its
#    changelog and copyright file, and nothing else;
#  - the "sample" component holds the sample writer and its manual page;
#  - the installed programs run: the writer makes an installation, the updater
#    converts it;
#  - a build made to strip on install (the release preset) installs programs
#    without symbols, debug information or compiler notes (.comment);
#  - the manual pages render without a warning.
#   tests/install_check.sh BUILD_DIR
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

installed() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort | tr '\n' ' '); }
expect() {
  local got
  got="$(installed "$1")"
  if [ "$got" != "$2" ]; then
    echo "installed under $1: $got"
    echo "expected: $2"
    exit 1
  fi
}

cmake --install "$build" --prefix "$scratch/plain" >/dev/null
expect "$scratch/plain" "bin/korvel-upgrade share/doc/korvel-upgrade/changelog.gz share/doc/korvel-upgrade/copyright share/man/man1/korvel-upgrade.1.gz "
cmake --install "$build" --prefix "$scratch/sample" --component sample >/dev/null
expect "$scratch/sample" "bin/korvel-mksample share/man/man1/korvel-mksample.1.gz "

upgrade="$scratch/plain/bin/korvel-upgrade"
"$upgrade" --version | grep -q "Korvel BBS Data File Updater v1.12 A43"
"$scratch/sample/bin/korvel-mksample" "$scratch/bbs" "1.12 A39" --scale 0 >/dev/null
(cd "$scratch/bbs" && "$upgrade" >"$scratch/run.txt") || { cat "$scratch/run.txt"; exit 1; }
grep -q "^Complete!" "$scratch/run.txt"

if grep -q '^KORVEL_STRIP_ON_INSTALL:BOOL=ON' "$build/CMakeCache.txt"; then
  for bin in "$upgrade" "$scratch/sample/bin/korvel-mksample"; do
    if readelf -S "$bin" | grep -qE '\.(symtab|debug_|comment)'; then
      echo "not stripped: $bin"
      exit 1
    fi
  done
fi

for page in "$scratch"/*/share/man/man1/*.1.gz; do
  warnings="$(gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>&1)"
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done
echo "installed: bin/korvel-upgrade share/man/man1/korvel-upgrade.1.gz share/doc/korvel-upgrade/{changelog.gz,copyright};" \
     "component sample: bin/korvel-mksample share/man/man1/korvel-mksample.1.gz"
