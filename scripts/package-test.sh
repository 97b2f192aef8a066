#!/usr/bin/env bash
# Installs the package into a fresh Debian 12 root and uses it there as a user would
# (tests/package/in_fresh_root.sh): apt resolves the package's declared dependencies alone,
# every program and module links, quillmere --self-test prints its pass line, a normal launch
# and a D-Bus activation start the server and quit, earshot lists the sources of a sound server
# started inside, and purging the package leaves only the user's data directory.
# The root is bootstrapped by mmdebstrap, in a private mount namespace, from the Debian mirror
# this machine's apt uses, under build-package/ (downloads are kept in build-package/apt-cache
# for the next run); the test runs in it with a process namespace of its own, so it sees only
# its own processes and leaves none behind. Needs root and the network to that mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
deb="$(bash scripts/package.sh)"
out="$PWD/build-package"
root="$out/fresh-root"
cache="$out/apt-cache"

# The mirror and suites this machine's apt takes Debian 12 from, read from its sources now.
mapfile -t mirrors < <(apt-get indextargets --no-release-info \
    --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  awk '$1 == "deb" && $3 ~ /^bookworm(-updates|-security)?$/ && $4 == "main" {
         print "deb " $2 " " $3 " main" }' |
  sort -u)
if ((${#mirrors[@]} == 0)) || ! printf '%s\n' "${mirrors[@]}" | grep -q ' bookworm main$'; then
  echo "package-test: this machine's apt sources name no Debian 12 (bookworm) main archive" >&2
  exit 1
fi

# The test's own process namespace inside the root (the mount namespace is already private).
inside="unshare --pid --fork --mount-proc --propagation unchanged"

# A root left by a failed run is kept for a look until the next run; never cross into a mount.
rm -rf --one-file-system "$root"
mkdir -p "$cache"
unshare --mount --propagation private -- mmdebstrap --mode=root --variant=apt \
  --format=directory --skip=essential/unlink --aptopt='Acquire::Retries "3"' \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
  --customize-hook="copy-in '$deb' '$PWD/tests/package/in_fresh_root.sh' /tmp" \
  --customize-hook="chroot \"\$1\" $inside /bin/bash /tmp/in_fresh_root.sh '/tmp/$(basename "$deb")'" \
  --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
  bookworm "$root" "${mirrors[@]}" >"$out/fresh-root.log" 2>&1 ||
  { grep -v '^I: \|^\s*$' "$out/fresh-root.log" | tail -40 >&2;
    echo "package-test: FAILED (root kept in $root, log in $out/fresh-root.log)" >&2; exit 1; }
grep '^fresh root: ' "$out/fresh-root.log"
rm -rf --one-file-system "$root"
echo "package-test: passed in $((SECONDS - started)) s"
