#!/usr/bin/env python3
"""Reads tallyexport's output back with Python's own readers and prints one
line per record: its position ("-" for CSV, which has none) and then, as a
compact JSON array, the fields key_word .. entry_count followed by the list
of usage entries [value_1, value_2, major_code, minor_code]. Stamps that are
empty (CSV) or null print as null. Exits 1, saying why, when the output is
not what a reader of that format may take: a wrong header or column count,
a number that is not a number, keys that differ, a stray line end.

usage: export_readback.py csv|csv-crlf|json|sqlite FILE
"""
import csv
import json
import sqlite3
import sys

FIELDS = ["key_word", "key_byte", "aux_1", "aux_2", "aux_3", "key_text", "key_code",
          "key_number", "text_1", "text_2", "text_3", "text_4", "state_code", "stamp_1",
          "stamp_2", "total_1", "total_2", "entry_count"]
TEXTS = {"key_text", "text_1", "text_2", "text_3", "text_4"}
STAMPS = {"stamp_1", "stamp_2"}
ENTRY = ["value_1", "value_2", "major_code", "minor_code"]
MAX_ENTRIES = 29


def fail(why):
    print("export_readback: " + why, file=sys.stderr)
    sys.exit(1)


def emit(position, values, entries):
    print(str(position) + " " + json.dumps(values + [entries], separators=(",", ":")))


def check(values):
    for name, v in zip(FIELDS, values):
        if name in TEXTS:
            ok = isinstance(v, str)
        elif name in STAMPS:
            ok = v is None or isinstance(v, str)
        else:
            ok = isinstance(v, int) and not isinstance(v, bool)
        if not ok:
            fail("%s is %r" % (name, v))


def read_csv(path, line_end):
    raw = open(path, "rb").read()
    if line_end == "\n" and b"\r\n" in raw:
        fail("CR LF line ends where LF was asked for")
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    header = FIELDS + ["entry%d_%s" % (i, e) for i in range(1, MAX_ENTRIES + 1) for e in ENTRY]
    if not rows or rows[0] != header:
        fail("header %r" % (rows[0] if rows else None))
    if line_end == "\r\n" and (raw.count(b"\r\n") < len(rows) or not raw.endswith(b"\r\n")):
        fail("a line that does not end in CR LF")
    for row in rows[1:]:
        if len(row) != len(header):
            fail("%d columns" % len(row))
        values = []
        for name, cell in zip(FIELDS, row):
            if name in TEXTS:
                values.append(cell)
            elif name in STAMPS:
                values.append(cell if cell != "" else None)
            else:
                values.append(int(cell))
        rest = row[len(FIELDS):]
        count = values[-1]
        entries = [[int(c) for c in rest[4 * i:4 * i + 4]] for i in range(count)]
        if any(c != "" for c in rest[4 * count:]):
            fail("a column past entry_count is not empty")
        check(values)
        emit("-", values, entries)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            obj = json.loads(line)
            if list(obj.keys()) != ["position"] + FIELDS + ["entries"]:
                fail("keys %r" % list(obj.keys()))
            values = [obj[k] for k in FIELDS]
            check(values)
            entries = []
            for e in obj["entries"]:
                if list(e.keys()) != ENTRY or not all(isinstance(e[k], int) for k in ENTRY):
                    fail("entry %r" % e)
                entries.append([e[k] for k in ENTRY])
            if len(entries) != obj["entry_count"]:
                fail("entry_count %d, %d entries" % (obj["entry_count"], len(entries)))
            emit(obj["position"], values, entries)


def read_sqlite(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    columns = [r[1] for r in db.execute("PRAGMA table_info(records)")]
    if columns != ["position"] + FIELDS + ["checksum"]:
        fail("columns %r" % columns)
    for row in db.execute("SELECT %s FROM records ORDER BY position" % ", ".join(["position"] + FIELDS)):
        values = list(row[1:])
        check(values)
        entries = [list(e) for e in db.execute(
            "SELECT value_1, value_2, major_code, minor_code FROM usage_entries"
            " WHERE position = ? ORDER BY entry", (row[0],))]
        emit(row[0], values, entries)


def main():
    if len(sys.argv) != 3:
        fail(__doc__.strip().splitlines()[-1])
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "csv":
        read_csv(path, "\n")
    elif kind == "csv-crlf":
        read_csv(path, "\r\n")
    elif kind == "json":
        read_json(path)
    elif kind == "sqlite":
        read_sqlite(path)
    else:
        fail("no such format " + kind)


main()
