"""The same tables read by this package and by python3-dbfread give the same values."""
import datetime
import random

import pytest

import tavrin

dbfread = pytest.importorskip("dbfread", reason="python3-dbfread is not installed")

FIELDS = [("NAME", "C", 30), ("QTY", "N", 7), ("PRICE", "N", 10, 2), ("SEEN", "D"),
          ("OK", "L"), ("NOTE", "M")]


def random_rows(rng, count, alphabet):
    rows = []
    for i in range(count):
        rows.append({
            "NAME": "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30))),
            "QTY": rng.choice([None, 0, rng.randint(-999999, 9999999)]),
            "PRICE": rng.choice([None, round(rng.uniform(-99999, 999999), 2)]),
            "SEEN": rng.choice([None, datetime.date(1900, 1, 1) + datetime.timedelta(days=rng.randint(0, 60000))]),
            "OK": rng.choice([True, False, None]),
            "NOTE": rng.choice([None, "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 1500)))]),
        })
    return rows


@pytest.mark.parametrize("layout,code_page,alphabet", [
    ("dbase3", "cp1252", "abcXYZ 019éüß€"),
    ("foxpro", "cp1251", "абвгдЁЖ xyz 09"),
    ("dbase3", "cp437", "ÄÖÜäöü ñ½ ab"),
])
def test_dbfread_reads_what_this_package_wrote(tmp_path, layout, code_page, alphabet):
    rng = random.Random(layout + code_page)
    rows = random_rows(rng, 300, alphabet)
    with tavrin.Table.create(tmp_path / "t.dbf", FIELDS, memo_layout=layout, code_page=code_page) as t:
        for row in rows:
            t.append(row)
        for n in (3, 50, 299):
            t.delete(n)
        ours = [dict(r) for r in t]
        ours_deleted = [dict(r) for r in t.deleted]
    theirs = dbfread.DBF(str(tmp_path / "t.dbf"))
    assert theirs.encoding == code_page
    assert [dict(r) for r in theirs] == ours
    assert [dict(r) for r in theirs.deleted] == ours_deleted
    # and what was written is what we read
    expected = [r for i, r in enumerate(rows, 1) if i not in (3, 50, 299)]
    for row in expected:
        row["NAME"] = row["NAME"].rstrip(" ")
    assert ours == expected


def test_this_package_reads_a_table_dbf_wrote(tmp_path):
    # python3-dbf writes dBASE III tables with their memo files, in the code page asked for
    dbf = pytest.importorskip("dbf", reason="python3-dbf is not installed")
    path = str(tmp_path / "other.dbf")
    table = dbf.Table(path, "NAME C(20); QTY N(6,0); PRICE N(9,2); SEEN D; OK L; NOTE M",
                      dbf_type="db3", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    table.append(("Größe €", 12, 3.5, datetime.date(2021, 5, 17), True, "memo é" * 100))
    table.append(("", -7, -0.25, None, False, ""))
    table.close()
    with tavrin.Table(path) as t:
        got = [dict(r) for r in t]
    theirs = [dict(r) for r in dbfread.DBF(path)]
    assert got == theirs
    assert got[0] == {"NAME": "Größe €", "QTY": 12, "PRICE": 3.5, "SEEN": datetime.date(2021, 5, 17),
                      "OK": True, "NOTE": "memo é" * 100}
