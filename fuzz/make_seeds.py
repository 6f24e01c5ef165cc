#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/<target>/) and the crafted regression
inputs. Run it again only to change them: its output is checked in, so
building and testing need no Python."""
import os
import warnings
import struct
import zipfile
from io import BytesIO

warnings.filterwarnings("ignore", "Duplicate name")
here = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(here, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def jar(entries):
    """entries: (name, bytes, stored) in order; names may repeat."""
    buffer = BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, stored in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()


def claim_size(data, name, size):
    """Makes every header of entry `name` claim `size` uncompressed bytes."""
    data = bytearray(data)
    raw = name.encode()
    at = 0
    while True:
        at = data.find(b"PK\x03\x04", at)
        if at < 0:
            break
        length = struct.unpack_from("<H", data, at + 26)[0]
        if data[at + 30:at + 30 + length] == raw:
            struct.pack_into("<I", data, at + 22, size)
        at += 4
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0:
            break
        length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + length] == raw:
            struct.pack_into("<I", data, at + 24, size)
        at += 4
    return bytes(data)


MANIFEST = "META-INF/MANIFEST.MF"
manifest = (b"Manifest-Version: 1.0\r\nPremain-Class: com.example.Agent\r\n"
            b"Implementation-Version: 6.1.2\r\nKestorin-Implementation: Plain\r\n\r\n")

# The manifest value reader: first byte picks the key.
write("corpus/manifest", "premain", b"\x00" + manifest)
write("corpus/manifest", "implementation-lf", b"\x01Kestorin-Implementation: Tamsel\nX: y\n")
write("corpus/manifest", "version-nul", b"\x02Implementation-Version: 1\x00.2\r\n")
write("corpus/manifest", "own-key", b"\x03Key: \nA: b\nKey: value\rKey: other\n")
write("corpus/manifest", "key-at-end", b"\x00Premain-Class: ")

# Command lines.
write("corpus/launcher_options", "typical",
      b"/usr/bin/java\0-Xmx1g\0-Xshareclasses:name=x\0-agentpath:/proc/self/exe=debug\0"
      b"-agentpath:/opt/kestorin/libkestorin64.so\0-agentpath:/opt/other.so=a=b\0-cp\0"
      b"app.jar\0-XX:+UseG1GC\0-Dx=y\0com.example.Main\0arg\0")
write("corpus/launcher_options", "ending",
      b"java\0-listmods:x\0-Xdebug\0")
write("corpus/launcher_options", "value-last", b"java\0-Xrunjdwp:x\0-classpath")
write("corpus/launcher_options", "version", b"java\0-X\0-version\0\0")
write("corpus/launcher_options", "long",
      b"java\0" + b"".join(b"-Dp%d=%s\0" % (i, b"v" * 40) for i in range(120)) + b"Main\0")

# Shell quoting.
write("corpus/shell_quote", "plain", b"/usr/bin/java\0-Dx=a b\0Main\0")
write("corpus/shell_quote", "quotes", b"it's\0'\0''\0\\'\0")
write("corpus/shell_quote", "metacharacters", b"$HOME\0`id`\0a;b|c&d\0*?[x]\0~\0#\0\n\0\t\0")
write("corpus/shell_quote", "empty-words", b"\0\0")
write("corpus/shell_quote", "high-bytes", bytes(range(1, 256)))
# A lead byte and a backslash are one character in BIG5, GBK and GB18030
# (0xa1) and in Shift JIS (0x81): inside $'...' it took the backslash of \\.
write("regressions/shell_quote", "lead-byte-before-a-backslash", b"\xa1\\\x01\0\x81\\\x01")

# Companion jars.
write("corpus/companion_jar", "deflated.jar", jar([(MANIFEST, manifest, False)]))
write("corpus/companion_jar", "stored.jar",
      jar([("META-INF/", b"", True), (MANIFEST, manifest, True), ("a/B.class", b"\xca\xfe", True)]))
write("corpus/companion_jar", "tamsel.jar",
      jar([(MANIFEST, b"Kestorin-Implementation: Tamsel\n", False)]))
write("corpus/companion_jar", "no-manifest.jar", jar([("a.txt", b"x", False)]))
write("corpus/companion_jar", "duplicate.jar",
      jar([(MANIFEST, b"Premain-Class: First\n", True), (MANIFEST, b"Premain-Class: Second\n", True)]))
write("corpus/companion_jar", "not-a-zip.jar", b"Premain-Class: x\n")

# Bootstrap jars.
classes = [
    ("java/lang/Object.class", b"\xca\xfe\xba\xbe" + b"\x00" * 40, False),
    ("java/lang/String.class", b"\xca\xfe\xba\xbe stored", True),
    ("java/lang/Empty.class", b"", True),
    ("java/lang/LangAccessImpl.class", b"\xca\xfe\xba\xbe never", True),
    ("java/lang/management/LangManagementAccessImpl.class", b"\xca\xfe never", False),
    ("java/lang/Object.class", b"second copy", True),
    ("java/util/", b"", True),
    ("A.class", b"top level", False),
]
write("corpus/bootstrap_jar", "classes.jar", jar(classes))
write("corpus/bootstrap_jar", "one.jar", jar([("x/Y.class", b"\xca\xfe\xba\xbe", True)]))

# MD5: first byte sets the piece sizes.
write("corpus/md5", "empty", b"\x00")
write("corpus/md5", "abc", b"\x01abc")
write("corpus/md5", "block-edges", b"\x40" + bytes(range(256)) * 2)
write("corpus/md5", "odd-pieces", b"\x07" + b"a" * 119)

# A tiny jar whose manifest claims almost 2 GiB: reading it must not
# allocate what the header claims.
huge = claim_size(jar([(MANIFEST, manifest, False)]), MANIFEST, 0x7FFFFFFF)
write("regressions/companion_jar", "manifest-claims-2gib.jar", huge)
write("regressions/bootstrap_jar", "class-claims-2gib.jar",
      claim_size(jar([("java/lang/Object.class", b"\xca\xfe\xba\xbe", False)]),
                 "java/lang/Object.class", 0x7FFFFFF0))


def zip64_jar(entries):
    """A jar whose every entry keeps its sizes and offset in zip64 extra
    fields, ended by zip64 end records: what writers make of archives too
    large for the 32-bit fields, in miniature."""
    import zlib
    out = bytearray()
    central = bytearray()
    for name, data, stored in entries:
        raw = name.encode()
        packed = data if stored else zlib.compress(data)[2:-4]
        crc = zlib.crc32(data)
        method = 0 if stored else 8
        offset = len(out)
        local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(packed))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0x5021, crc,
                           0xFFFFFFFF, 0xFFFFFFFF, len(raw), len(local_extra))
        out += raw + local_extra + packed
        extra = struct.pack("<HHQQQ", 1, 24, len(data), len(packed), offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, method, 0, 0x5021,
                               crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw), len(extra), 0, 0, 0, 0,
                               0xFFFFFFFF)
        central += raw + extra
    start = len(out)
    out += central
    end64 = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(entries), len(entries),
                       len(central), start)
    out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return bytes(out)


write("corpus/companion_jar", "zip64.jar",
      zip64_jar([(MANIFEST, manifest, False), ("a/B.class", b"\xca\xfe", True)]))
write("corpus/bootstrap_jar", "zip64.jar", zip64_jar(classes))


def patch(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


# Where libzip reads more leniently than the agent, so that the fuzz targets
# must not compare the two: an empty entry whose local header is far away
# (libzip reads nothing for it), a deflated entry whose compressed size runs
# past the file (libzip stops where the stream ends), and a deflate stream
# cut before its end whose bytes are all there (libzip takes them).
empty_far = jar([("META-INF/", b"", True), (MANIFEST, manifest, True)])
at = empty_far.find(b"PK\x01\x02")
write("regressions/companion_jar", "empty-entry-local-header-past-the-end.jar",
      patch(empty_far, at + 42, "<I", 0x01000000))
long_size = jar([(MANIFEST, manifest, False)])
write("regressions/companion_jar", "compressed-size-past-the-end.jar",
      patch(long_size, long_size.find(b"PK\x01\x02") + 20, "<I", 0x10000003))
import zlib
cut_stream = zlib.compressobj(9, zlib.DEFLATED, -15)
unended = cut_stream.compress(manifest) + cut_stream.flush(zlib.Z_SYNC_FLUSH)
unended_jar = bytearray()
raw = MANIFEST.encode()
unended_jar += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x5021, zlib.crc32(manifest),
                           len(unended), len(manifest), len(raw), 0) + raw + unended
cd_at = len(unended_jar)
unended_jar += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x5021,
                           zlib.crc32(manifest), len(unended), len(manifest), len(raw), 0, 0, 0,
                           0, 0, 0) + raw
unended_jar += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(unended_jar) - cd_at, cd_at, 0)
write("regressions/companion_jar", "deflate-stream-without-its-end.jar", bytes(unended_jar))


def raw_jar(entries, comment=b""):
    """A stored jar written field by field: entries are (name, data, flags,
    extra, comment) with the extra field and comment in the central record
    only. Returns the bytes and where the directory and end record start."""
    out = bytearray()
    central = bytearray()
    for name, data, flags, extra, entry_comment in entries:
        offset = len(out)
        crc = zlib.crc32(data)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0x5021, crc, len(data),
                           len(data), len(name), 0) + name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 0, 0, 0x5021, crc,
                               len(data), len(data), len(name), len(extra), len(entry_comment), 0,
                               0, 0, offset)
        central += name + extra + entry_comment
    start = len(out)
    out += central
    end = len(out)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       start, len(comment)) + comment
    return bytes(out), start, end


# A zip64 field whose header promises 28 bytes the extra field does not
# hold, on a record that says its size is in that field: reading it must
# stop at the record's end.
short_zip64, start, _ = raw_jar([(b"x.class", b"x", 0, struct.pack("<HH", 1, 28), b"")])
short_zip64 = patch(short_zip64, start + 24, "<I", 0xFFFFFFFF)
write("regressions/companion_jar", "zip64-field-header-past-the-extra-field.jar", short_zip64)
write("regressions/bootstrap_jar", "zip64-field-header-past-the-extra-field.jar", short_zip64)

# A working companion jar with entries flagged UTF-8 whose names and comment
# hold control characters, as the JDK's jar tool writes and reads them.
UTF8 = 0x0800
control_jar, _, _ = raw_jar([
    (MANIFEST.encode(), manifest, UTF8, b"", b""),
    ("acc/odd\x01näme.txt".encode(), b"1", UTF8, b"", b""),
    ("acc/förm\x0cfeed.txt".encode(), b"2", UTF8, b"", b""),
    (b"acc/commented.txt", b"3", UTF8, b"", b"odd \x01 comment"),
])
write("regressions/companion_jar", "utf8-names-and-comment-with-control-characters.jar",
      control_jar)


def with_fake_end_records(data, end, fakes, fake):
    """`data` (its end record at `end`, without a comment) with `fakes` more
    end records as its comment, each the real one changed by
    fake(record, offset, file size)."""
    real = data[end:end + 22]
    data = patch(data, end + 20, "<H", 22 * fakes)
    size = len(data) + 22 * fakes
    for _ in range(fakes):
        data += fake(real, len(data), size)
    return data


# Many end records in the comment: each would have the whole directory
# walked again.
small_entries = [(("e%d" % i).encode(), b"", 0, b"", b"") for i in range(20)]
small, start, end = raw_jar(small_entries)
wrong_count = with_fake_end_records(
    small, end, 40,
    lambda real, offset, size: patch(patch(patch(real, 8, "<H", 21), 10, "<H", 21), 20, "<H", 0))
write("regressions/companion_jar", "fake-end-records-with-a-wrong-count.jar", wrong_count)
shrinking = with_fake_end_records(
    small, end, 40,
    lambda real, offset, size: patch(patch(real, 12, "<I", offset - start), 20, "<H", 0))
write("regressions/companion_jar", "fake-end-records-each-after-its-own-directory.jar", shrinking)


def unkeyed_hash_names(count):
    """Names of 24 bytes that share one hash under an unkeyed hash of eight
    bytes at a time (state = (state ^ word) * odd, then state ^= state >>
    32): the last word of each is solved for one final state."""
    mask = (1 << 64) - 1
    multiplier = 0x9E3779B97F4A7C15
    inverse = pow(multiplier, -1, 1 << 64)
    target = 0x0123456789ABCDEF

    def step(state, word):
        state = ((state ^ word) * multiplier) & mask
        return state ^ (state >> 32)

    names = []
    serial = 0
    while len(names) < count:
        start_text = b"flood/n%08x/" % serial
        serial += 1
        state = 0x243F6A8885A308D3
        for at in (0, 8):
            state = step(state, struct.unpack_from("<Q", start_text, at)[0])
        last = (((target ^ (target >> 32)) * inverse) & mask) ^ state
        name = start_text + struct.pack("<Q", last)
        if b"\x00" not in name:
            names.append(name)
    return names


flood, _, _ = raw_jar([(name, b"", 0, b"", b"") for name in unkeyed_hash_names(64)])
write("regressions/bootstrap_jar", "names-sharing-an-unkeyed-hash.jar", flood)

# Names flagged UTF-8 that only a check of the bit patterns takes: an
# overlong NUL, a surrogate, a code point past U+10FFFF, a lead byte F5.
# The JDK refuses each jar, and so must the reader.
for label, name in (("overlong-nul", b"a/\xc0\x80"), ("surrogate", b"a/\xed\xa0\x80"),
                    ("past-10ffff", b"a/\xf4\x90\x80\x80"), ("lead-f5", b"a/\xf5\x80\x80\x80")):
    ill_formed, _, _ = raw_jar([(MANIFEST.encode(), manifest, UTF8, b"", b""),
                                (name, b"x", UTF8, b"", b"")])
    write("regressions/companion_jar", "utf8-%s.jar" % label, ill_formed)

# End record counts the JDK opens: one below the records, and a count on
# this disk that differs from the total.
counted, start, end = raw_jar([(MANIFEST.encode(), manifest, 0, b"", b""),
                               (b"a/A.class", b"a", 0, b"", b"")])
write("regressions/companion_jar", "count-one-below-the-records.jar",
      patch(patch(counted, end + 8, "<H", 1), end + 10, "<H", 1))
write("regressions/companion_jar", "count-on-this-disk-differs.jar",
      patch(counted, end + 8, "<H", 1))

# The short zip64 field on a record in the middle of the directory: the
# sanitizer builds hold each record in its own buffer, so a read past it is
# seen here too.
middle_zip64, start, _ = raw_jar([(b"x.class", b"x", 0, struct.pack("<HH", 1, 28), b""),
                                  (b"y.class", b"y", 0, b"", b"")])
middle_zip64 = patch(middle_zip64, start + 24, "<I", 0xFFFFFFFF)
write("regressions/bootstrap_jar", "zip64-field-header-past-a-middle-record.jar", middle_zip64)
