#!/usr/bin/env bash
# Installs the package into a fresh Debian 12 root and uses it there as a user would
# (tests/package/in_fresh_root.sh): apt resolves the package's declared dependencies alone,
# every program and module links, quillmere --self-test prints its pass line, a normal launch
# and a D-Bus activation start the server and quit, earshot lists the sources of a sound server
# started inside, and purging the package leaves only the user's data directory.
#   package-test.sh [PACKAGE.deb]     (without one, scripts/package.sh builds it)
# The root is bootstrapped by mmdebstrap, in a private mount namespace, from the Debian mirror
# this machine's apt uses (scripts/fresh-root.sh), under build-package/ (downloads are kept in
# build-package/apt-cache for the next run); the test runs in it with a process namespace of
# its own, so it sees only its own processes and leaves none behind. Needs root and the network
# to that mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fresh-root.sh
started=$SECONDS
deb="$(package_path "${1:-}")"
out="$PWD/build-package"
root="$out/fresh-root"
cache="$out/apt-cache"

fresh_root bookworm "$root" "$cache" "$out/fresh-root.log" \
  --customize-hook="copy-in '$deb' '$PWD/tests/package/in_fresh_root.sh' /tmp" \
  "$(in_own_root /bin/bash /tmp/in_fresh_root.sh "/tmp/$(basename "$deb")")" \
  "$(keep_downloads "$cache")" ||
  { grep -v '^I: \|^\s*$' "$out/fresh-root.log" | tail -40 >&2;
    echo "package-test: FAILED (root kept in $root, log in $out/fresh-root.log)" >&2; exit 1; }
grep '^fresh root: ' "$out/fresh-root.log"
rm -rf --one-file-system "$root"
echo "package-test: passed in $((SECONDS - started)) s"
