#!/usr/bin/env bash
# Installs what building and testing the agent needs on Debian 12 (run as
# root), then builds the Debian 11 userland the end-to-end tests run JDK 11
# and JDK 17 in. Safe to run again: apt-get skips what is already there, and
# a complete userland is kept.
#   scripts/install-deps.sh [all|packages|fuzz-packages|userland]
# all (the default) is the other three in that order: the packages for
# building and testing, clang with libFuzzer for the fuzz targets, and the
# userland. scripts/test.sh installs the packages first and the other two in
# the background while it compiles.
set -euo pipefail
what=${1:-all}
case $what in
  all | packages | fuzz-packages | userland) ;;
  *) echo "usage: scripts/install-deps.sh [all|packages|fuzz-packages|userland]" >&2; exit 2 ;;
esac

packages=(
  # -m32 comes from g++-12-multilib and the i386 kernel headers: the
  # gcc-multilib package, which only adds /usr/include/asm for them, cannot
  # be installed beside a cross compiler (below).
  cmake make g++ g++-12-multilib linux-libc-dev:i386 binutils pkg-config file
  libzip-dev libzip-dev:i386 libdeflate-dev libdeflate-dev:i386
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  openjdk-17-jdk-headless zip unzip
  zlib1g-dev
  # The 32-bit agent's unit tests and a 32-bit JDK, run under qemu-user.
  qemu-user libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386
  openjdk-17-jdk-headless:i386
  # The aarch64 agent and its unit tests, cross-compiled and run under
  # qemu-user.
  g++-aarch64-linux-gnu libdeflate-dev:arm64 libzip-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libssl-dev:arm64 libstdc++6:arm64
  # The Debian 11 userland below.
  debootstrap
)
# The fuzz targets only (fuzz/run.sh).
fuzz_packages=(clang libclang-rt-14-dev)

# Installs those of the named packages that are missing.
install_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$package")
  done
  if ((${#missing[@]} == 0)); then
    return
  fi
  local architecture
  for architecture in i386 arm64; do
    if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
      dpkg --add-architecture "$architecture"
    fi
  done
  # The JDK's install links its man pages there; slim images lack the folder.
  mkdir -p /usr/share/man/man1
  export DEBIAN_FRONTEND=noninteractive
  local install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
  # Package lists fetched moments ago (by the step before) are used as they
  # are; missing or stale ones are fetched.
  if ! apt-cache show "${missing[@]}" >/dev/null 2>&1 || ! "${install[@]}"; then
    apt-get update -qq
    "${install[@]}"
  fi
}
case $what in
  all) install_packages "${packages[@]}" "${fuzz_packages[@]}" ;;
  packages) install_packages "${packages[@]}"; exit 0 ;;
  fuzz-packages) install_packages "${fuzz_packages[@]}"; exit 0 ;;
esac

# A Debian 11 ("bullseye") userland with that release's OpenJDK 11 and 17 and
# nothing of this project: the end-to-end tests run its JVMs chrooted into
# it, with the library built here, to show that the agent loads on an older
# C library. Its default package source, as any Debian 11 host has. It is
# built in a folder of its own and renamed into place only when complete, so
# an interrupted run never leaves half a userland that a later run, or a
# test, takes for done. The tests skip these JDKs while it is missing.
# KESTORIN_BULLSEYE=none skips this step; another path puts the userland
# there (then give the build -DKESTORIN_E2E_BULLSEYE=that path).
bullseye=${KESTORIN_BULLSEYE:-/var/cache/kestorin/bullseye}
skip_userland() {
  echo "install-deps: no Debian 11 userland at $bullseye ($1); the end-to-end tests skip" \
    "its JDK 11 and JDK 17 (bullseye_jdk11, bullseye_jdk17)." >&2
  exit 0
}
if [[ $bullseye == none ]]; then
  exit 0
fi
if [[ -d $bullseye ]]; then
  exit 0
fi
if ((EUID != 0)); then
  skip_userland "debootstrap must run as root"
fi
if ! command -v debootstrap >/dev/null; then
  skip_userland "debootstrap is not installed"
fi
mkdir -p "$(dirname "$bullseye")"
# One build at a time; a run that waited here may find it done.
exec 9>"$bullseye.lock"
flock 9
if [[ -d $bullseye ]]; then
  exit 0
fi
# Undoes the mounts debootstrap may have left in a folder it was cut off in
# (proc, sys), then removes the folder without leaving its file system.
remove_partial() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts \
    | sort -r | while read -r mounted; do umount -l "$mounted" || true; done
  rm -rf --one-file-system "$1" "$1.log"
}
for stale in "$bullseye".partial.*; do
  if [[ -d $stale ]]; then
    remove_partial "$stale"
  elif [[ -e $stale ]]; then
    rm -f "$stale"
  fi
done
partial=$(mktemp -d "$bullseye.partial.XXXXXX")
chmod 755 "$partial"
echo "install-deps: building a Debian 11 userland with OpenJDK 11 and 17 in $bullseye" \
  "(about 2 minutes, 850 MB)"
if ! debootstrap --variant=minbase --include=openjdk-17-jdk-headless,openjdk-11-jre-headless \
  bullseye "$partial" >"$partial.log" 2>&1; then
  tail -n 20 "$partial.log" >&2 || true
  remove_partial "$partial"
  skip_userland "debootstrap failed, see above; no network?"
fi
rm -f "$partial.log"
mv -T "$partial" "$bullseye"
