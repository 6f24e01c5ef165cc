#!/usr/bin/env python3
"""Checks that check_pe.py refuses what it must, on DLLs built from
pe_fixture.c by the Windows tree:

    check_pe_test.py MAP GOOD EXTRA_EXPORT WINPTHREAD STAMPED

GOOD exports the nine names, imports KERNEL32 and msvcrt, and has no link
time; each other one has one fault. A case passes when check_pe.py's exit
status is the one wanted and, for a refused file, its report names the
fault.
"""
import os
import struct
import subprocess
import sys

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_pe.py")


def file_header_stamp(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, pe + 8)[0]


def main(argv):
    if len(argv) != 6:
        sys.stderr.write("usage: check_pe_test.py MAP GOOD EXTRA_EXPORT WINPTHREAD STAMPED\n")
        return 2
    map_path, good, extra, winpthread, stamped = argv[1:]
    stamp = str(file_header_stamp(stamped))
    # (what, DLL, architecture, SOURCE_DATE_EPOCH, exit status, text of the report)
    cases = [
        ("a DLL as the agent must be", good, "x86-64", None, 0, "exactly the 9 exports"),
        ("a tenth export", extra, "x86-64", None, 1, "exports kestorin_extra, which is not in"),
        ("an import of libwinpthread", winpthread, "x86-64", None, 1,
         "imports from libwinpthread-1.dll, which is not a system DLL"),
        ("the link time in the header", stamped, "x86-64", None, 1,
         "file header time stamp " + stamp),
        ("a time stamp that is SOURCE_DATE_EPOCH", stamped, "x86-64", stamp, 0,
         "no link time"),
        ("a time stamp that is another SOURCE_DATE_EPOCH", stamped, "x86-64", "1", 1,
         "a link time (want 0 or 1)"),
        ("another architecture", good, "arm64", None, 1, "not arm64"),
        ("a file that is no PE file", map_path, "x86-64", None, 1, "not a PE file"),
    ]
    failures = 0
    for what, dll, arch, epoch, status, text in cases:
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        run = subprocess.run([sys.executable, CHECK, dll, arch, map_path], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
        ok = run.returncode == status and text in run.stdout
        print("%s: %s (exit status %d)" % ("ok" if ok else "FAILED", what, run.returncode))
        if not ok:
            print("  want exit status %d and %r in:\n%s" % (status, text, run.stdout))
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
