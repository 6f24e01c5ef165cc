#!/usr/bin/env python3
"""Checks the universal macOS agent library without a Mac.

    check_macos_dylib.py DYLIB MAP

Fails (exit status 1, one line per problem) unless DYLIB holds exactly an
arm64 and an x86_64 slice, and each slice
- is a dynamic library with two-level names and no undefined symbols left to
  the loader's flat search,
- is named @rpath/libkestorin64.dylib (no build folder in it),
- needs /usr/lib/libSystem.B.dylib and no other library,
- runs from macOS 11 on,
- exports exactly the names of MAP's global list, as Mach-O spells them (an
  underscore before each);
and the arm64 slice carries a valid ad-hoc code signature: a SHA-256 code
directory over the whole slice before the signature, whose every page hash
matches. macOS on Apple silicon refuses to map code without one.
"""
import hashlib
import re
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_DYLIB = 6
MH_NOUNDEFS = 0x1
MH_TWOLEVEL = 0x80
CPU_ARM64 = 0x0100000C
CPU_X86_64 = 0x01000007
LC_ID_DYLIB = 0xD
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_DYLD_INFO_ONLY = 0x80000022
LC_DYLD_EXPORTS_TRIE = 0x80000033
# Every command that makes the loader load another library.
LOAD_COMMANDS = {0xC: "LC_LOAD_DYLIB", 0x80000018: "LC_LOAD_WEAK_DYLIB",
                 0x8000001F: "LC_REEXPORT_DYLIB", 0x20: "LC_LAZY_LOAD_DYLIB",
                 0x80000023: "LC_LOAD_UPWARD_DYLIB"}
PLATFORM_MACOS = 1
MINIMUM = (11, 0)
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2
INSTALL_NAME = "@rpath/libkestorin64.dylib"
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"


def uleb(data, offset):
    """The unsigned LEB128 number at offset, and the offset after it."""
    value = 0
    shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def trie_names(data, start, size):
    """Every name of the export trie at start."""
    names = []
    pending = [(start, "")]
    while pending:
        node, prefix = pending.pop()
        terminal, offset = uleb(data, node)
        if terminal:
            names.append(prefix)
        offset += terminal
        children = data[offset]
        offset += 1
        for _ in range(children):
            end = data.index(b"\0", offset)
            edge = data[offset:end].decode()
            child, offset = uleb(data, end + 1)
            if child >= size:
                raise ValueError("export trie child out of range")
            pending.append((start + child, prefix + edge))
    return names


def dylib_name(data, command):
    (name_offset,) = struct.unpack_from("<I", data, command + 8)
    end = data.index(b"\0", command + name_offset)
    return data[command + name_offset:end].decode()


def check_signature(name, data, dataoff, datasize, problems):
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        problems.append(f"{name}: the code signature is no embedded signature")
        return
    directory = None
    for index in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * index)
        if slot == 0 and struct.unpack_from(">I", blob, offset)[0] == CSMAGIC_CODEDIRECTORY:
            directory = offset
    if directory is None:
        problems.append(f"{name}: the code signature has no code directory")
        return
    (_, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, directory)
    if not flags & CS_ADHOC:
        problems.append(f"{name}: the signature is not ad hoc (flags {flags:#x})")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        problems.append(f"{name}: the code directory hashes with type {hash_type}, not SHA-256")
        return
    if code_limit != dataoff:
        problems.append(f"{name}: the signature covers {code_limit} bytes, not the "
                        f"{dataoff} before it")
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        problems.append(f"{name}: {code_slots} page hashes for {code_limit} bytes")
        return
    for slot in range(code_slots):
        piece = data[slot * page:min((slot + 1) * page, code_limit)]
        start = directory + hash_offset + slot * hash_size
        if hashlib.sha256(piece).digest() != blob[start:start + hash_size]:
            problems.append(f"{name}: page {slot} does not match its hash")
            return


def check_slice(name, data, expected, problems):
    magic, _, _, filetype, ncmds, _, flags, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64 or filetype != MH_DYLIB:
        problems.append(f"{name}: not a 64-bit dynamic library")
        return
    if flags & (MH_NOUNDEFS | MH_TWOLEVEL) != MH_NOUNDEFS | MH_TWOLEVEL:
        problems.append(f"{name}: flags {flags:#x} lack two-level names or no-undefined")
    offset = 32
    install_name = None
    needed = []
    minimum = None
    exports = None
    signature = None
    for _ in range(ncmds):
        command, size = struct.unpack_from("<II", data, offset)
        if command == LC_ID_DYLIB:
            install_name = dylib_name(data, offset)
        elif command in LOAD_COMMANDS:
            needed.append(dylib_name(data, offset))
        elif command == LC_BUILD_VERSION:
            platform, version = struct.unpack_from("<II", data, offset + 8)
            if platform != PLATFORM_MACOS:
                problems.append(f"{name}: built for platform {platform}, not macOS")
            minimum = (version >> 16, (version >> 8) & 0xFF)
        elif command == LC_VERSION_MIN_MACOSX:
            (version,) = struct.unpack_from("<I", data, offset + 8)
            minimum = (version >> 16, (version >> 8) & 0xFF)
        elif command == LC_DYLD_INFO_ONLY:
            export_offset, export_size = struct.unpack_from("<II", data, offset + 40)
            exports = trie_names(data, export_offset, export_size)
        elif command == LC_DYLD_EXPORTS_TRIE:
            export_offset, export_size = struct.unpack_from("<II", data, offset + 8)
            exports = trie_names(data, export_offset, export_size)
        elif command == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += size
    if install_name != INSTALL_NAME:
        problems.append(f"{name}: install name {install_name}, not {INSTALL_NAME}")
    if needed != [LIBSYSTEM]:
        problems.append(f"{name}: needs {needed}, not only {LIBSYSTEM}")
    if minimum != MINIMUM:
        problems.append(f"{name}: minimum macOS {minimum}, not {MINIMUM}")
    if exports is None or sorted(exports) != sorted(expected):
        problems.append(f"{name}: exports {sorted(exports or [])}, not {sorted(expected)}")
    if name == "arm64":
        if signature is None:
            problems.append("arm64: no code signature")
        else:
            check_signature(name, data, signature[0], signature[1], problems)
    return exports


def main():
    dylib, map_file = sys.argv[1:3]
    with open(map_file) as handle:
        block = re.search(r"global:([^}]*)local:", handle.read()).group(1)
    expected = ["_" + word for word in re.findall(r"[A-Za-z_][A-Za-z_0-9]*", block)]
    with open(dylib, "rb") as handle:
        data = handle.read()
    problems = []
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != FAT_MAGIC:
        problems.append("not a universal file")
        count = 0
    slices = {}
    for index in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
        slices[cputype & 0xFFFFFFFF] = data[offset:offset + size]
    if sorted(slices) != sorted([CPU_ARM64, CPU_X86_64]):
        problems.append(f"architectures {[hex(c) for c in slices]}, not arm64 and x86_64")
    for cputype, name in ((CPU_ARM64, "arm64"), (CPU_X86_64, "x86_64")):
        if cputype in slices:
            check_slice(name, slices[cputype], expected, problems)
    if problems:
        for problem in problems:
            print(f"{dylib}: {problem}", file=sys.stderr)
        return 1
    print(f"{dylib}: arm64 and x86_64, {LIBSYSTEM} only, macOS {MINIMUM[0]}.{MINIMUM[1]}, "
          f"install name {INSTALL_NAME}, {len(expected)} exports, arm64 signed ad hoc")
    return 0


if __name__ == "__main__":
    sys.exit(main())
