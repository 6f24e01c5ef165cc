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
# and the debug information of the Linux libraries apart from them, where
# gdb finds it by build id (set debug-file-directory to the unpacked folder):
#   dist/kestorin-native-VERSION-debug/.build-id/XX/REST.debug
#   dist/kestorin-native-VERSION-debug/SHA256SUMS
#   dist/kestorin-native-VERSION-debug.tar.gz
#   dist/SHA256SUMS                       (the two archives)
# The glibc libraries are built with this machine's compilers (as
# scripts/test.sh builds them), the musl and macOS ones with Zig's
# (scripts/cross-build.sh), the Windows DLLs with mingw-w64 (x86-64) and
# Zig (arm64), also by cross-build.sh; scripts/install-deps.sh installs
# them all. Each library's exports and linkage are checked on the file that
# is shipped. The Linux libraries are stripped (objcopy --strip-unneeded)
# and point at their debug file (--add-gnu-debuglink). The macOS library is
# stripped with llvm-strip, which signs its arm64 slice ad hoc again
# (ld64.lld 14 cannot strip local symbols itself), and its dSYM goes into
# the debug archive:
#   dist/kestorin-native-VERSION-debug/macos/libkestorin64.dylib.dSYM
# The DLLs are linked stripped; they have no debug file.
#
# The release is reproducible: built from the same sources in any folder,
# at any time, it gives byte-identical archives. The build identifier's
# time and the archives' dates are SOURCE_DATE_EPOCH: as given, else the
# commit's time, else (no git checkout, e.g. a source archive unpacked from
# `git archive`) the newest source file's modification time, which in such
# an archive is the commit's. The source folder is mapped away in the debug
# information (-ffile-prefix-map), the build ids are hashes of the content,
# a DLL's PE header holds no link time (0 from mingw's ld,
# SOURCE_DATE_EPOCH for Zig's link), and the archives list their members in
# sorted order with fixed owners, modes and times.
#   scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
builds=build-release
dist=dist
version=$(sed -n 's/^project(kestorin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [[ -z $version ]]; then
  echo "release: no project version in CMakeLists.txt" >&2
  exit 1
fi

# Whether this folder is a git checkout of its own (not a source archive
# unpacked inside some other repository's folder).
git_checkout() {
  local top
  top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $source_dir ]]
}
if git_checkout; then
  if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
    echo "release: uncommitted changes; a release is built from a commit" >&2
    exit 1
  fi
  commit=$(git rev-parse HEAD)
else
  commit=
fi
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
    echo "release: SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" >&2
    exit 1
  fi
elif [[ -n $commit ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
else
  SOURCE_DATE_EPOCH=$(find . \( -path './build*' -o -path "./$dist" \) -prune \
    -o -type f -printf '%Ts\n' | sort -n | tail -n 1)
  echo "release: no git checkout and no SOURCE_DATE_EPOCH; dating the release at the newest" \
    "source file, $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" >&2
fi
export SOURCE_DATE_EPOCH
echo "release: kestorin-native $version from ${commit:-a source folder outside git}," \
  "dated $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
# CMake takes these as the initial flags of every tree, and the build
# identifier's object gets them too. The trees lie inside the source folder,
# so the one mapping covers their generated files.
export CFLAGS="-ffile-prefix-map=$source_dir=."
export CXXFLAGS="-ffile-prefix-map=$source_dir=."
jobs=$(nproc)
name=kestorin-native-$version
out=$dist/$name
debug_out=$dist/$name-debug
# Trees from earlier runs may hold other flags in their caches.
rm -rf "$builds" "$out" "$out.tar.gz" "$debug_out" "$debug_out.tar.gz"
mkdir -p "$builds" "$out" "$debug_out"
builds=$(cd "$builds" && pwd)

# tool TREE KEY: the tree's own binary tool (CMAKE_KEY), which reads its
# architecture.
tool() {
  sed -n "s/^CMAKE_$2:FILEPATH=//p" "$1/CMakeCache.txt"
}

# check TREE LIBRARY BITS [LIBC]: the library's exports and linkage, with
# the tree's own binary tools.
check() {
  local tree=$1 library=$2 bits=$3 libc=${4:-glibc}
  cmake -DNM="$(tool "$tree" NM)" -DLIBRARY="$library" -P cmake/check_exports.cmake
  cmake -DREADELF="$(tool "$tree" READELF)" -DOBJDUMP="$(tool "$tree" OBJDUMP)" \
    -DLIBRARY="$library" -DBITS="$bits" -DLIBC="$libc" -P cmake/check_linkage.cmake
}

# ship_elf TREE LIBRARY PLATFORM OBJCOPY [LIBC]: the stripped library into
# the release as PLATFORM/NAME, pointing at its debug file, and its debug
# information into the debug tree under its build id, both checked. OBJCOPY
# must read the library's architecture (binutils' objcopy is built for one).
ship_elf() {
  local tree=$1 library=$2 platform=$3 objcopy=$4 libc=${5:-glibc}
  local readelf bits id
  readelf=$(tool "$tree" READELF)
  cmake -DREADELF="$readelf" -DLIBRARY="$library" -P cmake/check_gnu_build_id.cmake >/dev/null
  id=$("$readelf" -n "$library" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
  bits=$([[ $library == *32.so ]] && echo 32 || echo 64)
  local debug=$debug_out/.build-id/${id:0:2}/${id:2}.debug shipped=$out/$platform/${library##*/}
  mkdir -p "${debug%/*}" "$out/$platform"
  "$objcopy" --only-keep-debug "$library" "$debug"
  "$objcopy" --strip-unneeded --remove-section=.comment --add-gnu-debuglink="$debug" \
    "$library" "$shipped"
  check "$tree" "$shipped" "$bits" "$libc"
  # Stripping keeps the note: the shipped file and its debug file share the id.
  cmake -DREADELF="$readelf" -DLIBRARY="$shipped" -P cmake/check_gnu_build_id.cmake \
    | grep -q "build id $id\$"
  echo "release: $platform/${library##*/} build id $id"
}

# glibc PLATFORM BITS OBJCOPY [TOOLCHAIN]: one glibc library.
glibc() {
  local platform=$1 bits=$2 objcopy=$3 tree=$builds/$1
  local toolchain=()
  if (($# > 3)); then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$4.cmake")
  fi
  mkdir -p "$tree"
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTORIN_TESTS=OFF \
    "${toolchain[@]}" >"$tree/configure.log" 2>&1 || { cat "$tree/configure.log" >&2; return 1; }
  cmake --build "$tree" -j"$jobs" --target "kestorin$bits"
  ship_elf "$tree" "$tree/libkestorin$bits.so" "$platform" "$objcopy"
}

# musl PLATFORM OBJCOPY: one musl library of the Zig trees.
musl() {
  local tree=$builds/$1
  ship_elf "$tree" "$tree/libkestorin64.so" "linux-$1" "$2" musl
}

# macos: the universal macOS library of the Zig trees, stripped of its
# debug map and local symbols, and its dSYM (made from that debug map, whose
# object paths are relative to the source folder) in the debug tree.
# llvm-strip signs the arm64 slice ad hoc again; the check of the file
# verifies that signature on what is shipped.
macos() {
  local library=$builds/macos/libkestorin64.dylib dsym=$debug_out/macos/libkestorin64.dylib.dSYM
  mkdir -p "$out/macos" "$debug_out/macos"
  # dsymutil joins the dSYMs of a universal file with Apple's lipo, which
  # this machine lacks: one dSYM per architecture's tree, joined here.
  local arch dwarf=()
  for arch in arm64 x64; do
    dsymutil-14 --oso-prepend-path="$source_dir" "$builds/macos-$arch/libkestorin64.dylib" \
      -o "$builds/macos-$arch/libkestorin64.dylib.dSYM"
    dwarf+=("$builds/macos-$arch/libkestorin64.dylib.dSYM/Contents/Resources/DWARF/libkestorin64.dylib")
  done
  cp -R "$builds/macos-arm64/libkestorin64.dylib.dSYM" "$dsym"
  llvm-lipo-14 -create "${dwarf[@]}" -output "$dsym/Contents/Resources/DWARF/libkestorin64.dylib"
  llvm-strip-14 -S -x "$library" -o "$out/macos/libkestorin64.dylib"
  python3 tests/macos/check_macos_dylib.py "$out/macos/libkestorin64.dylib" src/kestorin.map
  local uuids
  uuids=$(llvm-dwarfdump-14 --uuid "$out/macos/libkestorin64.dylib" | cut -d' ' -f2-3 | tr '\n' ' ')
  if [[ $(llvm-dwarfdump-14 --uuid "$debug_out/macos/libkestorin64.dylib.dSYM" | cut -d' ' -f2-3 \
    | tr '\n' ' ') != "$uuids" ]]; then
    echo "release: the dSYM's UUIDs are not the library's ($uuids)" >&2
    return 1
  fi
  echo "release: macos/libkestorin64.dylib UUIDs $uuids"
}

# Binary tools that read each architecture: Debian's binutils are built for
# the host's (x86-64 and i386); the aarch64 ones come with the cross compiler.
glibc linux-x64 64 objcopy
glibc linux-x86 32 objcopy i386-linux-gnu
glibc linux-aarch64 64 aarch64-linux-gnu-objcopy aarch64-linux-gnu
scripts/cross-build.sh --no-tests "$builds/"
musl musl-x64 objcopy
musl musl-aarch64 aarch64-linux-gnu-objcopy
macos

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

# pack FOLDER: FOLDER/SHA256SUMS of its files, then FOLDER.tar.gz.
pack() {
  local folder=$1
  (cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort \
    | xargs sha256sum >SHA256SUMS)
  find "$folder" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -C "$(dirname "$folder")" -cf - "$(basename "$folder")" | gzip -9n >"$folder.tar.gz"
}
pack "$out"
pack "$debug_out"
(cd "$dist" && sha256sum "$name.tar.gz" "$name-debug.tar.gz" >SHA256SUMS)
cat "$out/SHA256SUMS"
echo "release: $dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
