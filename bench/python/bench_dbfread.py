"""Tavrin's Python package beside python3-dbfread, on the same files.

1. Reading every record of a 1,000,000-record table into Python values (dbfread: its records
   as dicts; tavrin: Records, dict-like, the same values). Shown for a table opened shared
   (the default: the engine then reads the records by GET_RECORDS_XB, a system call per 64 KiB
   of them, as other writers may change the file) and opened exclusive=True (read through a mapping of the file).
2. Looking up one record by key in that table: tavrin through an index, dbfread by scanning
   for it (it reads no index files).

Run by ./build.sh bench (or: python3 bench_dbfread.py [RECORDS] in a venv with the wheel).
The table is made in a scratch directory that is removed afterwards.
"""
import datetime
import os
import shutil
import sys
import tempfile
import time

import dbfread

import tavrin

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000


def build(path, count):
    # A bulk load: opened without sharing, so the journal holds the appends until the close
    # instead of committing (and syncing) every batch.
    t = tavrin.Table.create(path, [("ID", "N", 8), ("NAME", "C", 20), ("PRICE", "N", 10, 2),
                                   ("SEEN", "D"), ("OK", "L")], exclusive=True)
    day = datetime.date(2000, 1, 1)
    batch = []
    for i in range(count):
        batch.append({"ID": i, "NAME": f"name {i:07d}", "PRICE": (i % 100000) / 100,
                      "SEEN": day + datetime.timedelta(days=i % 9000), "OK": i % 3 == 0})
        if len(batch) == 10_000:
            t._core.insert_many(batch, False)
            batch = []
    if batch:
        t._core.insert_many(batch, False)
    return t


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    scratch = tempfile.mkdtemp(prefix="tavrin_bench_")
    try:
        path = os.path.join(scratch, "big.dbf")
        start = time.perf_counter()
        build(path, RECORDS).close()
        print(f"table of {RECORDS:,} records made in {time.perf_counter() - start:.1f} s")

        theirs, n_theirs = best_of(1, lambda: sum(1 for _ in dbfread.DBF(path)))
        with tavrin.Table(path) as shared:
            ours, n_ours = best_of(3, lambda: sum(1 for _ in shared))
        assert n_ours == n_theirs == RECORDS
        print(f"read every record, shared:     tavrin {ours:6.2f} s   dbfread {theirs:6.2f} s   "
              f"{theirs / ours:5.1f}x faster")
        with tavrin.Table(path, exclusive=True) as alone:
            ours, n_ours = best_of(3, lambda: sum(1 for _ in alone))
            assert n_ours == RECORDS
        print(f"read every record, exclusive:  tavrin {ours:6.2f} s   dbfread {theirs:6.2f} s   "
              f"{theirs / ours:5.1f}x faster (wanted 5x)")

        t = tavrin.Table(path)
        index = t.create_index(os.path.join(scratch, "big_id.ix3"), "ID", unique=True, sort="int32")
        wanted = RECORDS * 3 // 4
        lookups = 2000
        ours, rec = best_of(3, lambda: [index.find(wanted) for _ in range(lookups)][-1])
        per_ours = ours / lookups
        assert rec["ID"] == wanted

        def scan():
            for r in dbfread.DBF(path):
                if r["ID"] == wanted:
                    return r
        theirs, found = best_of(1, scan)
        assert found["ID"] == wanted and dict(found) == dict(rec)
        print(f"look up one key:  tavrin {per_ours * 1e6:7.1f} us  dbfread scan {theirs:7.2f} s   "
              f"{theirs / per_ours:8.0f}x faster (wanted 1,000x)")
        t.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
