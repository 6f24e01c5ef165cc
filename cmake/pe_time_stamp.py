#!/usr/bin/env python3
"""Replaces the link time in a PE file by SOURCE_DATE_EPOCH, or 0 when that
is unset, in place:

    pe_time_stamp.py FILE

For a linker that can be given no time of its own: Zig 0.11's `zig cc`
passes no option to its COFF linker (LLD's /Brepro or /timestamp), which
writes the time of the link into the file header and into every debug
directory entry. A header checksum that was set is computed again over the
new bytes; one that was 0 stays 0. The export directory's time stamp is
left as it is (LLD writes 0 there).
"""
import os
import struct
import sys


def checksum(data, checksum_at):
    """The PE image checksum: 16-bit one's-complement sum of the file's
    words, the checksum field counted as 0, plus the file's length."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    # The checksum field's two words were counted: take them out again.
    total -= sum(struct.unpack_from("<HH", data, checksum_at))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: pe_time_stamp.py FILE\n")
        return 2
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH") or 0)
    with open(argv[1], "rb") as f:
        data = bytearray(f.read())
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        sys.stderr.write("pe_time_stamp: %s: not a PE file\n" % argv[1])
        return 1
    (sections, _, _, _, optional_size) = struct.unpack_from("<HIIIH", data, pe + 6)
    struct.pack_into("<I", data, pe + 8, stamp)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    directories_at = optional + (112 if magic == 0x20B else 96)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories_at + 6 * 8)
    table = optional + optional_size
    for i in range(sections):
        (virtual_size, address, raw_size, raw_at) = struct.unpack_from(
            "<IIII", data, table + 40 * i + 8)
        if debug_size and address <= debug_rva < address + max(virtual_size, raw_size):
            at = raw_at + debug_rva - address
            for entry in range(debug_size // 28):
                struct.pack_into("<I", data, at + 28 * entry + 4, stamp)
    checksum_at = optional + 64
    if struct.unpack_from("<I", data, checksum_at)[0] != 0:
        struct.pack_into("<I", data, checksum_at, checksum(bytes(data), checksum_at))
    with open(argv[1], "r+b") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
