#!/usr/bin/env python3
"""The accounting report formatter written plainly, as the bench's reference.

    tallyout_ref.py ACCOUNTING REPORT     formats every whole 512-byte record of
                                          ACCOUNTING and appends its line to
                                          REPORT, opening and closing REPORT once
                                          per record as tallyout does
    tallyout_ref.py --generate N FILE     writes N varied records to FILE

Each line sits in a 512-byte block of its own (the line, then NUL bytes). A
line longer than the 511 characters a block holds is cut to 511, and a cut
line that had usage entries still ends with its newline.
"""
import random
import struct
import sys

RECORD = 512
MAX_ENTRIES = 29


def text(field):
    """A text field up to its NUL or its end, byte for byte."""
    end = field.find(b"\0")
    return (field if end < 0 else field[:end]).decode("latin-1")


def line_of(rec):
    pieces = []
    put = pieces.append
    put("%2.4X," % struct.unpack_from(">H", rec, 0))
    put("%1.1X," % rec[2])
    put("%1.1X," % rec[3])
    put("%1.1X," % rec[4])
    put("%1.1X," % rec[5])
    put("%1.6s," % text(rec[6:12]))
    put("%1.1x," % (struct.unpack_from("b", rec, 12)[0] & 0xFFFFFFFF))
    put("%d," % rec[13])
    put("%s," % text(rec[14:46]))
    put("%s," % text(rec[46:96]))
    put("%s," % text(rec[96:146]))
    t4 = text(rec[146:196])
    put("unknown,0,0," if rec[146:150] == b"unkn" else "%s," % t4)
    put("%1.1x," % rec[196])
    for at in (197, 205):
        s = rec[at:at + 8]
        put("%2.2u:%2.2u:%2.2u," % (s[2], s[1], s[0]))
        put("%2.2u/%2.2u/%2.2u%2.2u," % (s[4], s[3], s[7], s[5]))
    put("%lu," % struct.unpack_from(">I", rec, 213))
    put("%lu," % struct.unpack_from(">I", rec, 217))
    count = min(rec[221], MAX_ENTRIES)
    put("%x," % count)
    for i in range(count):
        at = 222 + 10 * i
        v1, v2, major, minor = struct.unpack_from(">IIBB", rec, at)
        put("%lu," % v1)
        put("%lu," % v2)
        put("%2.2X," % major)
        put(("%1.1X," if i + 1 < count else "%1.1X\n") % minor)
    line = "".join(pieces)
    if len(line) > RECORD - 1:
        line = line[:RECORD - 1]
        if count > 0:
            line = line[:RECORD - 2] + "\n"
    return line.encode("latin-1").ljust(RECORD, b"\0")


def format_file(accounting, report):
    with open(accounting, "rb") as src:
        while True:
            rec = src.read(RECORD)
            if len(rec) < RECORD:
                break
            block = line_of(rec)
            with open(report, "ab") as out:
                out.write(block)


def generate(n, path):
    rnd = random.Random(1996)
    letters = bytes(range(32, 127))

    def some_text(width):
        choice = rnd.random()
        if choice < 0.1:
            return b""
        size = width if choice > 0.9 else rnd.randrange(1, width)  # a full field has no NUL
        return bytes(rnd.choice(letters) for _ in range(size))

    with open(path, "wb") as out:
        for _ in range(n):
            rec = bytearray(RECORD)
            struct.pack_into(">HBBBB", rec, 0, rnd.randrange(65536), rnd.randrange(256),
                             rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
            rec[6:12] = some_text(6).ljust(6, b"\0")
            rec[12] = rnd.randrange(256)
            rec[13] = rnd.randrange(256)
            rec[14:46] = some_text(32).ljust(32, b"\0")
            rec[46:96] = some_text(50).ljust(50, b"\0")
            rec[96:146] = some_text(50).ljust(50, b"\0")
            t4 = rnd.choice([b"unknown", b"unknown,1,2", b"Unknown", some_text(50)])
            rec[146:196] = t4.ljust(50, b"\0")
            rec[196] = rnd.randrange(256)
            for at in (197, 205):
                rec[at:at + 8] = bytes([rnd.randrange(60), rnd.randrange(60), rnd.randrange(24),
                                        rnd.randrange(1, 32), rnd.randrange(1, 13),
                                        rnd.randrange(100), 0, rnd.choice([19, 20])])
            struct.pack_into(">II", rec, 213, rnd.randrange(1 << 32), rnd.randrange(1 << 16))
            count = rnd.choice([0, 1, 1, 2, 2, 3, 3, 4, 5, 8, 12, 29, 31])
            rec[221] = count
            for i in range(min(count, MAX_ENTRIES)):
                struct.pack_into(">IIBB", rec, 222 + 10 * i, rnd.randrange(1 << 32),
                                 rnd.randrange(1 << 12), rnd.randrange(256), rnd.randrange(256))
            out.write(rec)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--generate":
        generate(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 3:
        format_file(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)
