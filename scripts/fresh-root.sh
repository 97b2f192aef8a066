# Sourced by the scripts that test in a fresh Debian root (package-test.sh, debian13-test.sh):
# the root is bootstrapped by mmdebstrap, in a private mount namespace, from the Debian mirror
# this machine's apt uses. Needs root and the network to that mirror.

# package_path [PACKAGE.deb]: the absolute path of the package given, or else of the one that
# scripts/package.sh builds now.
package_path() {
  local deb="$1"
  [ -n "$deb" ] || deb="$(bash scripts/package.sh)" || return 1
  realpath "$deb"
}

# debian_sources SUITE: the apt source lines of Debian release SUITE (its main archive, and its
# updates and security archives where this machine has them) on the mirrors this machine's apt
# takes Debian 12 (bookworm) from, read from its sources now. Fails when they name no bookworm
# main archive.
debian_sources() {
  local suite="$1" lines
  lines="$(apt-get indextargets --no-release-info \
      --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
    awk -v suite="$suite" '$1 == "deb" && $3 ~ /^bookworm(-updates|-security)?$/ && $4 == "main" {
           sub(/^bookworm/, suite, $3); print "deb " $2 " " $3 " main" }' |
    sort -u)"
  if ! grep -q " $suite main\$" <<<"$lines"; then
    echo "$0: this machine's apt sources name no Debian 12 (bookworm) main archive" >&2
    return 1
  fi
  printf '%s\n' "$lines"
}

# in_own_root COMMAND...: the hook option that runs COMMAND in the root with a process namespace
# of its own, so that it sees only its own processes and leaves none behind, and a mount
# namespace of its own whose root is a mount point, as a system's root is (a test that makes a
# mount namespace of its own needs one).
in_own_root() {
  local inside='mount --rbind "$1" "$1" && mount -t proc proc "$1"/proc && exec chroot "$@"'
  printf -- '--customize-hook=unshare --pid --fork --mount --propagation private -- '
  printf -- '/bin/sh -c %s sh "$1"' "'$inside'"
  printf ' %q' "$@"
}

# keep_downloads CACHE: the hook option that keeps the root's downloads in CACHE for the next
# run; what the mirror no longer has is dropped first, so the cache keeps no superseded
# versions.
keep_downloads() {
  printf -- '--customize-hook=chroot "$1" apt-get autoclean -qq && cp -au "$1"/var/cache/apt/archives/. %q' "$1"
}

# fresh_root SUITE ROOT CACHE LOG [MMDEBSTRAP-OPTION...]: bootstraps Debian SUITE with apt
# (variant apt) in ROOT and runs the options' hooks in it; its downloads come from CACHE (the
# options place keep_downloads where what it has fetched is to go back). mmdebstrap checks
# what it downloads against Debian's archive keyring. A root left by an earlier run is removed
# first (a failed run's root is kept for a look until then). All output goes to LOG.
fresh_root() {
  local suite="$1" root="$2" cache="$3" log="$4" sources
  shift 4
  sources="$(debian_sources "$suite")" || return 1
  local -a mirrors
  mapfile -t mirrors <<<"$sources"
  # Never cross into a mount that a killed run may have left.
  rm -rf --one-file-system "$root"
  mkdir -p "$cache"
  unshare --mount --propagation private -- mmdebstrap --mode=root --variant=apt \
    --format=directory --skip=essential/unlink --aptopt='Acquire::Retries "3"' \
    --dpkgopt=force-unsafe-io \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
    --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
    "$@" "$suite" "$root" "${mirrors[@]}" >"$log" 2>&1
}
