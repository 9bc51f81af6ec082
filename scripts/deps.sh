#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so a second run costs nothing. Sourced by scripts/run and
# scripts/test.
set -euo pipefail

KV_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libssl-dev zlib1g-dev libminizip-dev libcurl4-openssl-dev
  qt6-base-dev libopenjp2-7-dev libjpeg-dev libpng-dev libtiff-dev
  libmng-dev libjbig-dev fontconfig fonts-dejavu-core
  libfontconfig-dev fonts-wqy-microhei libudev-dev libmpv-dev
)
# Real file-system tools that build the test fixtures, and the oracle.
KV_TEST_PACKAGES=(
  ntfs-3g mtools dosfstools exfatprogs exfat-fuse fuse3 sleuthkit
  fdisk gdisk util-linux xxd openssl python3-fusepy
  imagemagick zip ffmpeg sox libimage-exiftool-perl
  python3-fusepy
  # GNU ddrescue: what a failing disk's clone is held against.
  gddrescue
  # An X server of the tests' own, to take away under the running program.
  xvfb
)
# The sanitizer configuration is built with clang (libFuzzer).
KV_SANITIZE_PACKAGES=(clang libclang-rt-14-dev)

kv_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
