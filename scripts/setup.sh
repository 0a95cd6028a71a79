#!/usr/bin/env bash
# Installs every package the project builds, tests and benchmarks with, then builds the daemon
# alone into build/ and says where it is. The tests, benchmarks and fuzz targets are built by
# scripts/test.sh. Safe to run again: apt-get skips what is already installed and the build is
# incremental.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nlohmann-json3-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libicu-dev
  libqrencode-dev libsystemd-dev
  tmux ccache systemd curl strace
  xvfb x11-xserver-utils xdotool xclip
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-image0-dev
  libxcb-xfixes0-dev libxcb-damage0-dev libxcb-keysyms1-dev
  libx264-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg libyuv-dev libzimg-dev
  libturbojpeg0-dev libpng-dev
  pulseaudio pulseaudio-utils libpulse-dev
  avahi-daemon libavahi-client-dev dbus iproute2
  libv4l-dev attr libattr1-dev zbar-tools
  libvterm-dev
  mutter pipewire wireplumber libpipewire-0.3-dev
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev
  sway
  kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$here/build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$here/build" --target quillane-remote-companion

cat <<EOF

The daemon is built: $here/build/quillane-remote-companion
Next:
  $here/build/quillane-remote-companion status      # what this computer offers a phone
  $here/build/quillane-remote-companion pair-init   # pair your phone
  $here/build/quillane-remote-companion help        # every command word
Tests, benchmarks and fuzz targets: scripts/test.sh (builds them the first time).
EOF
