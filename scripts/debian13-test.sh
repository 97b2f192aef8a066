#!/usr/bin/env bash
# Builds and tests the project in a fresh Debian 13 (trixie) root, the release after the
# Debian 12 this machine runs (PipeWire 1.4 with WirePlumber 0.5, PulseAudio 17, Python 3.13).
# First the package is installed into the bare root and used there as in the Debian 12 root
# (tests/package/in_fresh_root.sh), so one package serves both releases; then the root gets
# what building and the sound tests need (scripts/setup.sh build sound), and the source tree is
# built there and tested (tests/generation/build_and_test.sh): the unit tests, earshot's
# end-to-end tests (the contract suite on PulseAudio and on PipeWire with WirePlumber) and the
# launcher's self-test.
#   debian13-test.sh [PACKAGE.deb]     (without one, scripts/package.sh builds it)
# The root is bootstrapped by mmdebstrap, in a private mount namespace, from the Debian mirror
# this machine's apt uses (scripts/fresh-root.sh), under build-debian13/ (downloads are kept in
# build-debian13/apt-cache for the next run); each test runs in it with a process namespace of
# its own. Needs root and the network to that mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fresh-root.sh
started=$SECONDS
deb="$(package_path "${1:-}")"
out="$PWD/build-debian13"
root="$out/root"
cache="$out/apt-cache"
log="$out/root.log"
mkdir -p "$out"
# The source tree as it is checked out, without the repository and what building and testing
# write (which may change while the list is taken: the test command builds beside this).
find . \( -path ./.git -o -path './build*' -o -name __pycache__ -o -name '*.pyc' \) -prune -o \
  \( -type f -o -type l \) -print0 | tar --null -T - -cf "$out/source.tar"

fresh_root trixie "$root" "$cache" "$log" \
  --customize-hook="copy-in '$deb' '$PWD/tests/package/in_fresh_root.sh' '$out/source.tar' /tmp" \
  "$(in_own_root /bin/bash /tmp/in_fresh_root.sh "/tmp/$(basename "$deb")")" \
  --customize-hook='mkdir "$1"/tmp/src && tar -xf "$1"/tmp/source.tar -C "$1"/tmp/src' \
  --customize-hook='chroot "$1" /bin/bash -c "bash /tmp/src/scripts/setup.sh build sound \
    >/tmp/setup.log 2>&1 || { tail -40 /tmp/setup.log; exit 1; }"' \
  "$(keep_downloads "$cache")" \
  "$(in_own_root /bin/bash /tmp/src/tests/generation/build_and_test.sh)" ||
  { grep -v '^I: \|^\s*$' "$log" | tail -150 >&2;
    echo "debian13-test: FAILED (root kept in $root, log in $log)" >&2; exit 1; }
grep '^fresh root: \|^build and test: ' "$log"
rm -rf --one-file-system "$root"
echo "debian13-test: passed in $((SECONDS - started)) s"
