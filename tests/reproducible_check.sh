#!/usr/bin/env bash
# Checks that the packages are reproducible: builds a copy of the source tree
# in another directory (another path, a fresh build tree) with
# `cmake --workflow --preset release`, under another umask than this one's
# (077, which leaves every new file and directory to its owner alone; 022
# when this one is 077 already), and compares its .deb and .tar.gz with the
# given ones, byte for byte.
#   tests/reproducible_check.sh PACKAGES_DIR      (e.g. build/packages)
set -euo pipefail
packages="$(realpath -- "$1")"
cd "$(dirname "$0")/.."
scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvel-reproducible.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The tree as a checkout has it (with changes not yet committed), less any build.
copy="$scratch/elsewhere/korvel"
mkdir -p "$copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$copy"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$copy"
fi
# The copy has no git history: it is given the source commit the checkout's
# build names in --version (the same git describe as CMakeLists.txt runs).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  KORVEL_SOURCE_COMMIT="$(git describe --always --dirty --abbrev=12 2>/dev/null || true)"
  export KORVEL_SOURCE_COMMIT
fi
# The scratch directory must stay open to the build under the other umask.
chmod 0755 "$scratch"
copy_umask=077
[ "$(umask)" != "0077" ] || copy_umask=022
(cd "$copy" && umask "$copy_umask" && cmake --workflow --preset release) >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; echo "the copy in $copy did not build"; exit 1; }

status=0
compared=()
for ours in "$packages"/*.deb "$packages"/*.tar.gz; do
  [ -e "$ours" ] || continue
  theirs="$copy/build/packages/$(basename "$ours")"
  if [ ! -e "$theirs" ]; then
    echo "the copy made no $(basename "$ours")"
    status=1
  elif ! cmp -s "$ours" "$theirs"; then
    echo "$(basename "$ours") differs between two builds:"
    cmp "$ours" "$theirs" || true
    status=1
  else
    compared+=("$(basename "$ours")")
  fi
done
[ ${#compared[@]} -gt 0 ] || [ "$status" -ne 0 ] || { echo "no package in $packages"; exit 1; }
[ "$status" -eq 0 ] || exit 1
echo "reproducible: ${compared[*]} byte-identical when built from a copy of the tree elsewhere, under umask" \
  "$copy_umask (here $(umask))"
