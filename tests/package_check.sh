#!/usr/bin/env bash
# Checks the .deb that `cmake --workflow --preset release` made: its control
# fields, that it holds the updater, its manual page, changelog and copyright
# file (and not the sample writer), that lintian --pedantic finds no error or
# warning in it (where lintian is installed: tools/install-deps package), and
# that it installs into a scratch root (dpkg --root as root, otherwise
# unpacked with dpkg-deb -x) where the installed updater runs.
#   tests/package_check.sh PACKAGE.deb
set -euo pipefail
deb="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for field in Package Version Maintainer Description Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "$deb: no $field"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "$deb: the C library is not among its dependencies"; exit 1; }

contents="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for f in ./usr/bin/korvel-upgrade ./usr/share/man/man1/korvel-upgrade.1.gz \
         ./usr/share/doc/korvel-upgrade/changelog.gz ./usr/share/doc/korvel-upgrade/copyright; do
  grep -qx -- "$f" <<<"$contents" || { echo "$deb lacks $f"; exit 1; }
done
if grep -q mksample <<<"$contents"; then echo "$deb holds the sample writer"; exit 1; fi

lint="lintian not installed, not run"
if command -v lintian >/dev/null; then
  # lintian warns on standard error when it runs as root; its findings go to
  # standard output, one line each ("E: ", "W: ", "I: ", ...).
  if ! findings="$(lintian --pedantic --fail-on error,warning "$deb" 2>/dev/null)"; then
    echo "lintian --pedantic finds errors or warnings in $deb:"
    echo "$findings"
    exit 1
  fi
  lint="lintian --pedantic: no error or warning"
  [ -z "$findings" ] || lint+=" ($(grep -c . <<<"$findings") notes: $(cut -d: -f3- <<<"$findings" | paste -sd';'))"
fi

root="$scratch/root"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # The scratch root has no C library of its own: its dependencies are the host's.
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null 2>&1 ||
    { echo "dpkg --root could not install $deb"; exit 1; }
  dpkg --root="$root" -s korvel-upgrade | grep -q '^Status: install ok installed'
else
  dpkg-deb -x "$deb" "$root"
fi
"$root/usr/bin/korvel-upgrade" --version | grep -q "Korvel BBS Data File Updater v1.12 A43"
echo "package: $(basename "$deb") ($(dpkg-deb -f "$deb" Version); depends on $(dpkg-deb -f "$deb" Depends))" \
     "holds bin/korvel-upgrade, its manual page, changelog and copyright file, and installs into a scratch root"
echo "package: $lint"
