#!/usr/bin/env python3
"""Checks the Windows agent DLL without Windows.

    check_pe.py DLL ARCH MAP

ARCH is x86-64 or arm64. Fails (exit status 1, one line per problem) unless
DLL
- is a 64-bit (PE32+) DLL for ARCH,
- exports exactly the names of MAP's global list (src/kestorin.map), and
  nothing by ordinal alone,
- imports only from the system's DLLs: KERNEL32, ADVAPI32, bcrypt, ntdll
  and the C runtime (msvcrt, or the UCRT: ucrtbase and api-ms-win-crt-*);
  a libwinpthread, libstdc++ or libgcc DLL is one a Windows host lacks,
- carries no link time in its headers (the file header's, the export
  directory's and every debug directory entry's TimeDateStamp): each is 0,
  or SOURCE_DATE_EPOCH when that is set, so that two builds of one commit
  give the same bytes.
"""
import os
import re
import struct
import sys

MACHINES = {"x86-64": 0x8664, "arm64": 0xAA64}
PE32_PLUS = 0x20B
IMAGE_FILE_DLL = 0x2000
EXPORT_DIRECTORY, IMPORT_DIRECTORY, DEBUG_DIRECTORY, DELAY_IMPORT_DIRECTORY = 0, 1, 6, 13
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "bcrypt.dll", "ntdll.dll", "msvcrt.dll",
               "ucrtbase.dll"}
UCRT_SETS = re.compile(r"^api-ms-win-crt-[a-z0-9-]+\.dll$")


class BadFile(Exception):
    pass


class Image:
    """A PE file's headers and what its data directories point at."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ" or len(data) < 0x40:
            raise BadFile("not a PE file: no MZ header")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise BadFile("not a PE file: no PE signature")
        (self.machine, sections, self.time_stamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        (self.magic,) = struct.unpack_from("<H", data, optional)
        if self.magic != PE32_PLUS:
            raise BadFile("not a 64-bit (PE32+) image: optional header magic 0x%x" % self.magic)
        (count,) = struct.unpack_from("<I", data, optional + 108)
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(min(count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            (virtual_size, address, raw_size, raw_at) = struct.unpack_from(
                "<IIII", data, table + 40 * i + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw_at, raw_size))

    def directory(self, index):
        """(RVA, size) of a data directory; (0, 0) when absent."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for address, size, raw_at, raw_size in self.sections:
            if address <= rva < address + size:
                if rva - address >= raw_size:
                    raise BadFile("RVA 0x%x lies past its section's data" % rva)
                return raw_at + rva - address
        raise BadFile("RVA 0x%x lies in no section" % rva)

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def string(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii", "replace")


def exports(image):
    """(names, count of exported functions, the directory's time stamp)."""
    rva, size = image.directory(EXPORT_DIRECTORY)
    if rva == 0 or size == 0:
        return [], 0, 0
    at = image.offset(rva)
    (_, time_stamp, _, _, _, _, functions, names, _, names_at, _) = struct.unpack_from(
        "<IIHHIIIIIII", image.data, at)
    listed = [image.string(image.u32(names_at + 4 * i)) for i in range(names)]
    return listed, functions, time_stamp


def imports(image):
    """Names of the DLLs the image imports from, at load or delay-loaded."""
    dlls = []
    rva, size = image.directory(IMPORT_DIRECTORY)
    if rva and size:
        at = image.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", image.data, at)
            if entry == (0, 0, 0, 0, 0):
                break
            dlls.append(image.string(entry[3]))
            at += 20
    rva, size = image.directory(DELAY_IMPORT_DIRECTORY)
    if rva and size:
        at = image.offset(rva)
        while True:
            entry = struct.unpack_from("<8I", image.data, at)
            if entry == (0,) * 8:
                break
            dlls.append(image.string(entry[1]) + " (delay-loaded)")
            at += 32
    return dlls


def debug_time_stamps(image):
    rva, size = image.directory(DEBUG_DIRECTORY)
    if rva == 0 or size == 0:
        return []
    at = image.offset(rva)
    return [struct.unpack_from("<I", image.data, at + 28 * i + 4)[0] for i in range(size // 28)]


def map_names(map_path):
    with open(map_path) as f:
        text = f.read()
    global_list = re.search(r"global:(.*?)local:", text, re.S)
    if not global_list:
        raise BadFile("%s: no global list" % map_path)
    return set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", global_list.group(1)))


def check(path, arch, map_path, source_date_epoch):
    """The problems found in the DLL at `path`, one line each."""
    with open(path, "rb") as f:
        image = Image(f.read())
    problems = []
    if image.machine != MACHINES[arch]:
        problems.append("machine 0x%x, not %s (0x%x)" % (image.machine, arch, MACHINES[arch]))
    if not image.characteristics & IMAGE_FILE_DLL:
        problems.append("not a DLL (no IMAGE_FILE_DLL in the file header)")

    wanted = map_names(map_path)
    names, functions, export_stamp = exports(image)
    for name in sorted(set(names) - wanted):
        problems.append("exports %s, which is not in %s" % (name, os.path.basename(map_path)))
    for name in sorted(wanted - set(names)):
        problems.append("does not export %s" % name)
    if functions != len(names):
        problems.append("%d exported functions for %d names: some are exported by ordinal only"
                        % (functions, len(names)))

    for dll in imports(image):
        plain = dll.lower()
        if plain not in SYSTEM_DLLS and not UCRT_SETS.match(plain):
            problems.append("imports from %s, which is not a system DLL" % dll)

    allowed = {0}
    if source_date_epoch is not None:
        allowed.add(source_date_epoch)
    stamps = [("file header", image.time_stamp), ("export directory", export_stamp)]
    stamps += [("debug directory entry %d" % i, stamp)
               for i, stamp in enumerate(debug_time_stamps(image))]
    for where, stamp in stamps:
        if stamp not in allowed:
            problems.append("%s time stamp %d: a link time (want %s)"
                            % (where, stamp, " or ".join(str(s) for s in sorted(allowed))))
    return problems


def main(argv):
    if len(argv) != 4 or argv[2] not in MACHINES:
        sys.stderr.write("usage: check_pe.py DLL x86-64|arm64 MAP\n")
        return 2
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    try:
        problems = check(argv[1], argv[2], argv[3], int(epoch) if epoch else None)
    except (BadFile, OSError, struct.error, ValueError) as error:
        problems = [str(error)]
    for problem in problems:
        print("%s: %s" % (argv[1], problem))
    if problems:
        return 1
    print("%s: %s DLL, exactly the %d exports, system DLLs only, no link time"
          % (argv[1], argv[2], len(map_names(argv[3]))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
