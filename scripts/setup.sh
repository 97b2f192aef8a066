#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Runs apt-get update once, then installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libglib2.0-bin libcurl4-openssl-dev nlohmann-json3-dev
  libpulse-dev libpipewire-0.3-dev pulseaudio pulseaudio-utils sox pipewire pipewire-pulse wireplumber
  libgtk-3-dev libayatana-appindicator3-dev hicolor-icon-theme librsvg2-common shared-mime-info
  xvfb xauth xdotool x11-apps x11-utils xfwm4 xfce4-panel gnome-shell at-spi2-core python3-gi gir1.2-atspi-2.0 libgtk-3-bin desktop-file-utils
  chromium chromium-driver python3-selenium mpv ffmpeg
  python3 clang-format binutils dbus dbus-bin util-linux procps time valgrind clang libclang-rt-14-dev
  dpkg-dev file lintian appstream desktop-file-utils mmdebstrap
  debian-archive-keyring
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
