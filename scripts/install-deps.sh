#!/usr/bin/env bash
# Installs what building and testing the agent needs on Debian 12 (run as
# root). Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib binutils pkg-config
  libzip-dev libzip-dev:i386
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  openjdk-17-jdk-headless zip unzip
  clang libclang-rt-14-dev
  zlib1g-dev
  # The 32-bit agent's unit tests and a 32-bit JDK, run under qemu-user.
  qemu-user libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386
  openjdk-17-jdk-headless:i386
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
# The JDK's install links its man pages there; slim images lack the folder.
mkdir -p /usr/share/man/man1
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
