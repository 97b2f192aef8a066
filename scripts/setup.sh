#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need:
#   setup.sh            all of them
#   setup.sh GROUP...   only these groups: build (compilers and libraries), sound (the sound
#                       servers, players and recorders of the earshot tests), desktop (X, the
#                       desktop tools and the browser of the launcher's and the page's tests),
#                       tools (formatting, sanitizers, packaging and the fresh roots)
# Runs apt-get update once, then installs only what is missing.
set -euo pipefail

declare -A groups=(
  [build]="build-essential cmake pkg-config libgtest-dev libgmock-dev libglib2.0-dev
    libcurl4-openssl-dev nlohmann-json3-dev libpulse-dev libpipewire-0.3-dev libgtk-3-dev
    libwayland-dev
    python3 binutils"
  [sound]="pulseaudio pulseaudio-utils sox pipewire pipewire-pulse wireplumber mpv ffmpeg
    alure-utils gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-pipewire
    gstreamer1.0-pulseaudio
    dbus dbus-bin util-linux procps"
  [desktop]="libglib2.0-bin hicolor-icon-theme librsvg2-common shared-mime-info xvfb xauth
    xdotool x11-apps x11-utils xfwm4 xfce4-panel gnome-shell
    gnome-shell-extension-appindicator at-spi2-core python3-gi
    gir1.2-atspi-2.0 libgtk-3-bin desktop-file-utils chromium chromium-driver python3-selenium
    sway weston"
  [tools]="libbenchmark-dev clang-format time valgrind clang libclang-rt-dev dpkg-dev file
    lintian appstream mmdebstrap debian-archive-keyring"
)
(($#)) || set -- build sound desktop tools

packages=()
for group in "$@"; do
  [ -n "${groups[$group]:-}" ] || { echo "setup.sh: no group $group" >&2; exit 2; }
  read -r -a more <<<"${groups[$group]//$'\n'/ }"
  packages+=("${more[@]}")
done

# Installed, and for the archive keyring one that holds the Debian 13 release keys (which the
# fresh Debian 13 root is checked against): Debian 12's has them since 2023.3+deb12u2, and apt
# brings the newer one when asked for the installed package.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" &&
    { [ "$1" != debian-archive-keyring ] ||
      [ -e /usr/share/keyrings/debian-archive-trixie-stable.gpg ]; }
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
