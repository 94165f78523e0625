"""Values through a table and back: every field type, its edges, memos, code pages."""
import datetime
import decimal

import pytest

import tavrin

D = decimal.Decimal

# (field, values written, values read back)
ROUND_TRIPS = [
    (("C", "C", 10), ["", "a", "x" * 10, "  lead", "trail  "], ["", "a", "x" * 10, "  lead", "trail"]),
    (("N", "N", 5), [0, 1, -1, 99999, -9999, None], [0, 1, -1, 99999, -9999, None]),
    (("N2", "N", 8, 2), [0.0, 1.5, -1.25, 12345.67, 0.005, None],
     [0.0, 1.5, -1.25, 12345.67, 0.01, None]),
    (("BIG", "N", 20), [2**62, -(2**62)], [2**62, -(2**62)]),
    (("D", "D"), [datetime.date(1, 1, 1), datetime.date(2000, 2, 29), datetime.date(9999, 12, 31), None],
     [datetime.date(1, 1, 1), datetime.date(2000, 2, 29), datetime.date(9999, 12, 31), None]),
    (("L", "L"), [True, False, None], [True, False, None]),
    (("F", "F", 10, 3), [3.25, -0.5, None], [3.25, -0.5, None]),
]


@pytest.mark.parametrize("field,written,expected", ROUND_TRIPS, ids=[r[0][0] for r in ROUND_TRIPS])
def test_every_field_type_round_trips_its_edge_values(new_table, tmp_path, field, written, expected):
    t = new_table([field])
    name = field[0]
    for v in written:
        t.append({name: v})
    assert [r[name] for r in t] == expected
    t.close()
    # and again from the file, opened anew
    with tavrin.Table(tmp_path / "t.dbf") as again:
        assert [r[name] for r in again] == expected


def test_numbers_as_decimal_keep_the_fields_digits(new_table, tmp_path):
    t = new_table([("P", "N", 10, 3), ("Q", "N", 4)])
    t.append({"P": D("-12.345"), "Q": 7})
    t.append({"P": D("0.0005"), "Q": D("12")})
    t.close()
    with tavrin.Table(tmp_path / "t.dbf", decimals=True) as t:
        assert [(r["P"], r["Q"]) for r in t] == [(D("-12.345"), 7), (D("0.001"), 12)]
        assert isinstance(t[1]["P"], D)


@pytest.mark.parametrize("field,value,error", [
    (("C", "C", 3), "abcd", ValueError),
    (("N", "N", 3), 1000, ValueError),
    (("N", "N", 3), -100, ValueError),
    (("N", "N", 3), "12", TypeError),
    (("N", "N", 3), True, TypeError),
    (("D", "D"), "20200101", TypeError),
    (("L", "L"), 1, TypeError),
    (("F", "N", 8, 2), float("nan"), ValueError),
])
def test_values_that_do_not_fit_are_refused_and_nothing_is_written(new_table, field, value, error):
    t = new_table([field])
    with pytest.raises(error):
        t.append({field[0]: value})
    assert len(t) == 0


def test_misuse_gives_clear_errors(new_table):
    t = new_table([("NAME", "C", 5)])
    with pytest.raises(tavrin.Error) as e:
        t.append({"NOPE": "x"})
    assert e.value.code == 8604 and e.value.name == "XB_FIELD_NOT_FOUND" and e.value.text
    with pytest.raises(IndexError):
        t[1]
    with pytest.raises(IndexError):
        t[0]
    t.append({"name": "lower"})  # names in any case
    assert t[1]["NAME"] == t[1]["name"] == "lower"
    with pytest.raises(KeyError):
        t[1]["NOPE"]
    t.close()
    with pytest.raises(ValueError):
        len(t)


def test_opening_what_is_not_there_or_creating_twice_fails(tmp_path, new_table):
    with pytest.raises(tavrin.Error) as e:
        tavrin.Table(tmp_path / "missing.dbf")
    assert e.value.code == 2 and e.value.name == "ENOENT"
    new_table([("A", "C", 1)])
    with pytest.raises(tavrin.Error) as e:
        tavrin.Table.create(tmp_path / "t.dbf", [("A", "C", 1)])
    assert e.value.code == 80


def test_records_are_mappings_in_field_order(new_table):
    t = new_table([("A", "C", 3), ("B", "N", 2), ("C", "L")])
    t.append({"B": 4, "A": "x"})
    rec = t[1]
    assert list(rec) == ["A", "B", "C"]
    assert dict(rec) == {"A": "x", "B": 4, "C": None}
    assert rec.recno == 1 and not rec.deleted and len(rec) == 3 and "b" in rec


def test_update_rewrites_only_the_named_fields(new_table):
    t = new_table([("A", "C", 3), ("B", "N", 2)])
    t.append({"A": "one", "B": 1})
    t.update(1, {"B": None})
    assert dict(t[1]) == {"A": "one", "B": None}


MEMO_SIZES = [1, 511, 512, 513, 100_000]


@pytest.mark.parametrize("layout", ["dbt", "dbase3", "foxpro"])
def test_memos_of_every_layout_round_trip_and_update(new_table, tmp_path, layout):
    t = new_table([("ID", "N", 6), ("TEXT", "M"), ("BLOB", "G")], memo_layout=layout)
    texts = ["x" * n if n < 600 else ("line %d\r\n" * 10_000 % tuple(range(10_000)))[:n]
             for n in MEMO_SIZES]
    blob = bytes(range(256)) * 3
    for i, text in enumerate(texts):
        t.append({"ID": i, "TEXT": text, "BLOB": blob if layout != "dbase3" else None})
    t.append({"ID": 99, "TEXT": "", "BLOB": None})
    t.close()
    with tavrin.Table(tmp_path / "t.dbf") as t:
        assert [r["TEXT"] for r in t] == texts + [None]
        if layout != "dbase3":
            assert t[1]["BLOB"] == blob
        # a memo rewritten longer and shorter, and emptied
        t.update(1, {"TEXT": "y" * 2000})
        t.update(2, {"TEXT": "z"})
        t.update(3, {"TEXT": None})
        assert (t[1]["TEXT"], t[2]["TEXT"], t[3]["TEXT"]) == ("y" * 2000, "z", None)
        assert t[4]["TEXT"] == texts[3]


def test_the_engines_own_memo_file_reuses_the_blocks_of_replaced_memos(new_table, tmp_path):
    t = new_table([("TEXT", "M")], memo_layout="dbt")
    t.append({"TEXT": "a" * 3000})
    t.flush()
    size = (tmp_path / "t.dbt").stat().st_size
    for _ in range(20):
        t.update(1, {"TEXT": "b" * 3000})
    t.flush()
    assert (tmp_path / "t.dbt").stat().st_size <= size + 3072
    assert t[1]["TEXT"] == "b" * 3000


def test_dbase3_memos_refuse_their_end_mark(new_table):
    t = new_table([("TEXT", "M")], memo_layout="dbase3")
    with pytest.raises(tavrin.Error) as e:
        t.append({"TEXT": "ends\x1a"})
    assert e.value.name == "XB_MEMO_HAS_END_MARK"
    assert len(t) == 0


CODE_PAGES = [("cp437", "Ä ñ ü ½ █"), ("cp850", "Ä ñ ø ß ©"), ("cp1252", "é € ‰ œ Ÿ"),
              ("cp866", "Привет мир"), ("cp852", "ł ś ž č ő"), ("cp1250", "ł ś ž č ő"),
              ("cp1251", "Привет, ёж")]


@pytest.mark.parametrize("code_page,text", CODE_PAGES, ids=[c for c, _ in CODE_PAGES])
def test_text_and_memos_are_kept_in_the_files_code_page(new_table, tmp_path, code_page, text):
    t = new_table([("NAME", "C", 20), ("NOTE", "M")], code_page=code_page)
    t.append({"NAME": text, "NOTE": text * 3})
    t.close()
    raw = (tmp_path / "t.dbf").read_bytes()
    assert text.encode(code_page) in raw  # the file holds the code page's bytes
    with tavrin.Table(tmp_path / "t.dbf") as t:
        assert t.encoding == code_page
        assert (t[1]["NAME"], t[1]["NOTE"]) == (text, text * 3)


def test_text_outside_the_code_page_is_refused(new_table):
    t = new_table([("NAME", "C", 20)], code_page="cp1252")
    with pytest.raises(UnicodeEncodeError):
        t.append({"NAME": "Привет"})
    t2 = new_table([("NAME", "C", 20)], name="plain.dbf", code_page=None)
    assert t2.encoding == "ascii"
    with pytest.raises(UnicodeEncodeError):
        t2.append({"NAME": "é"})


def test_deleted_records_are_skipped_unless_asked(new_table, tmp_path):
    t = new_table([("N", "N", 3)])
    for i in range(1, 6):
        t.append({"N": i})
    t.delete(2)
    t.delete(4)
    assert [r["N"] for r in t] == [1, 3, 5]
    assert [r["N"] for r in t.deleted] == [2, 4]
    assert t[2].deleted and len(t) == 5
    t.undelete(4)
    t.close()
    with tavrin.Table(tmp_path / "t.dbf", include_deleted=True) as t:
        assert [(r["N"], r.deleted) for r in t] == [(1, False), (2, True), (3, False), (4, False), (5, False)]
        t.pack()
        assert [r["N"] for r in t] == [1, 3, 4, 5] and len(t) == 4
        t.zap()
        assert len(t) == 0 and list(t) == []


def test_visual_foxpro_binary_fields(tmp_path):
    # a Visual FoxPro table: file id 0x30, the binary types I, B, Y, T
    from tavrin import _tavrin
    _tavrin.create_table(str(tmp_path / "v.dbf"), [("I", "I", 4, 0), ("B", "B", 8, 0),
                                                     ("Y", "Y", 8, 0), ("T", "T", 8, 0)], 0x30, 3)
    values = {"I": -123456, "B": 2.5e-300, "Y": D("-922337203685477.5807"),
              "T": datetime.datetime(2024, 2, 29, 13, 45, 7)}
    with tavrin.Table(tmp_path / "v.dbf") as t:
        t.append(values)
        t.append({})
        assert dict(t[1]) == values
        assert dict(t[2]) == {"I": 0, "B": 0.0, "Y": D("0"), "T": None}


def test_to_records_and_dataframe(new_table):
    t = new_table([("A", "C", 3), ("B", "N", 3)])
    t.append({"A": "x", "B": 1})
    t.append({"A": "y", "B": 2})
    assert t.to_records() == [{"A": "x", "B": 1}, {"A": "y", "B": 2}]
    pandas = pytest.importorskip("pandas")
    frame = t.to_dataframe()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["A", "B"] and list(frame["B"]) == [1, 2]
