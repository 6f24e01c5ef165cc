#!/usr/bin/env bash
# Builds the agent library for every platform and lays out the release:
#   dist/kestorin-native-VERSION/linux-x64/libkestorin64.so
#   dist/kestorin-native-VERSION/linux-x86/libkestorin32.so
#   dist/kestorin-native-VERSION/linux-aarch64/libkestorin64.so
#   dist/kestorin-native-VERSION/linux-musl-x64/libkestorin64.so
#   dist/kestorin-native-VERSION/linux-musl-aarch64/libkestorin64.so
#   dist/kestorin-native-VERSION/macos/libkestorin64.dylib
#   dist/kestorin-native-VERSION/windows-x64/kestorin64.dll
#   dist/kestorin-native-VERSION/windows-aarch64/kestorin64.dll
#   dist/kestorin-native-VERSION/SHA256SUMS
#   dist/kestorin-native-VERSION.tar.gz
# The glibc libraries are built with this machine's compilers (as
# scripts/test.sh builds them), the musl and macOS ones with Zig's
# (scripts/cross-build.sh), the Windows DLLs with mingw-w64 (x86-64) and
# Zig (arm64), also by cross-build.sh; scripts/install-deps.sh installs
# them all. Each library's exports and linkage are checked before it is
# packed.
#
# The release is reproducible: run from the same commit in any folder, at
# any time, it gives a byte-identical archive. The build identifier's time
# is the commit's (SOURCE_DATE_EPOCH), the source folder is mapped away in
# the debug information (-ffile-prefix-map), a DLL's PE header holds no link
# time (0 from mingw's ld, SOURCE_DATE_EPOCH for Zig's link), and the
# archive lists its members in sorted order with fixed owners, modes and
# times.
#   scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
version=$(sed -n 's/^project(kestorin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [[ -z $version ]]; then
  echo "release: no project version in CMakeLists.txt" >&2
  exit 1
fi
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release: uncommitted changes; a release is built from a commit" >&2
  exit 1
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# CMake takes these as the initial flags of every tree, and the build
# identifier's object gets them too. The trees lie inside the source folder,
# so the one mapping covers their generated files.
export CFLAGS="-ffile-prefix-map=$source_dir=."
export CXXFLAGS="-ffile-prefix-map=$source_dir=."
jobs=$(nproc)
builds=build-release
name=kestorin-native-$version
out=dist/$name
# Trees from earlier runs may hold other flags in their caches.
rm -rf "$builds" "$out" "$out.tar.gz"
mkdir -p "$builds" "$out"

# check TREE LIBRARY BITS [LIBC]: the library's exports and linkage, with
# the tree's own binary tools.
check() {
  local tree=$1 library=$2 bits=$3 libc=${4:-glibc}
  local -A tool
  local key
  for key in NM READELF OBJDUMP; do
    tool[$key]=$(sed -n "s/^CMAKE_$key:FILEPATH=//p" "$tree/CMakeCache.txt")
  done
  cmake -DNM="${tool[NM]}" -DLIBRARY="$library" -P cmake/check_exports.cmake
  cmake -DREADELF="${tool[READELF]}" -DOBJDUMP="${tool[OBJDUMP]}" -DLIBRARY="$library" \
    -DBITS="$bits" -DLIBC="$libc" -P cmake/check_linkage.cmake
}

# glibc PLATFORM BITS [TOOLCHAIN]: one glibc library.
glibc() {
  local platform=$1 bits=$2 tree=$builds/$1
  local toolchain=()
  if (($# > 2)); then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$3.cmake")
  fi
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTORIN_TESTS=OFF \
    "${toolchain[@]}" >"$tree.configure.log" 2>&1 || { cat "$tree.configure.log" >&2; return 1; }
  cmake --build "$tree" -j"$jobs" --target "kestorin$bits"
  check "$tree" "$tree/libkestorin$bits.so" "$bits"
  mkdir -p "$out/$platform"
  cp "$tree/libkestorin$bits.so" "$out/$platform/"
}

glibc linux-x64 64
glibc linux-x86 32 i386-linux-gnu
glibc linux-aarch64 64 aarch64-linux-gnu
scripts/cross-build.sh --no-tests "$builds/"
check "$builds/musl-x64" "$builds/musl-x64/libkestorin64.so" 64 musl
check "$builds/musl-aarch64" "$builds/musl-aarch64/libkestorin64.so" 64 musl
for platform in musl-x64 musl-aarch64; do
  mkdir -p "$out/linux-$platform"
  cp "$builds/$platform/libkestorin64.so" "$out/linux-$platform/"
done
mkdir -p "$out/macos"
cp "$builds/macos/libkestorin64.dylib" "$out/macos/"

# windows: the two DLLs cross-build.sh built, checked on the file again
# (architecture, the nine exports, system DLLs only, no time stamp but
# SOURCE_DATE_EPOCH's).
windows() {
  local platform arch
  for platform in windows-x64:x86-64 windows-aarch64:arm64; do
    arch=${platform#*:}
    platform=${platform%%:*}
    python3 tests/windows/check_pe.py "$builds/$platform/kestorin64.dll" "$arch" src/kestorin.map
    mkdir -p "$out/$platform"
    cp "$builds/$platform/kestorin64.dll" "$out/$platform/"
  done
}
windows

(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort \
  | xargs sha256sum >SHA256SUMS)
find "$out" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  --format=gnu -C dist -cf - "$name" | gzip -9n >"$out.tar.gz"
cat "$out/SHA256SUMS"
echo "release: $out.tar.gz ($(sha256sum "$out.tar.gz" | cut -d' ' -f1))"
