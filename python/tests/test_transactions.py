"""Transactions: all or nothing over the records and every open index."""
import pytest

import tavrin


@pytest.fixture
def stock(new_table, tmp_path):
    """Three items, unique on CODE and on SERIAL, and an index with duplicates on QTY."""
    t = new_table([("CODE", "C", 4), ("SERIAL", "N", 6), ("QTY", "N", 4)])
    t.create_index(tmp_path / "code.ix3", "CODE", unique=True)
    t.create_index(tmp_path / "serial.ix3", "SERIAL", unique=True, sort="int32")
    t.create_index(tmp_path / "qty.ix3", "QTY", sort="int32")
    for i, code in enumerate(["A", "B", "C"]):
        t.append({"CODE": code, "SERIAL": 100 + i, "QTY": 5})
    t.flush()
    return t


def files(tmp_path):
    """The table's files. The journals (kept, retired, while the table is open) and the commit
    record are the engine's own; a journal still holding entries would be a fault."""
    out = {}
    for p in sorted(tmp_path.iterdir()):
        if p.name.endswith("-journal"):
            assert p.read_bytes()[20:21] != b"\x01", f"{p.name} still active"
        elif "-commit-" not in p.name:
            out[p.name] = p.read_bytes()
    return out


NEW = [{"CODE": "D", "SERIAL": 200, "QTY": 1}, {"CODE": "E", "SERIAL": 201, "QTY": 2},
       {"CODE": "F", "SERIAL": 202, "QTY": 3}]

# The packs of a 3-row transaction over 3 indexes: row r, index i is pack 3r + i + 1. A key
# already present in a unique index makes the pack of that row and index fail.
COLLISIONS = [(row, field) for row in range(3) for field in ("CODE", "SERIAL")]


@pytest.mark.parametrize("row,field", COLLISIONS)
def test_a_failing_append_at_any_pack_leaves_every_file_as_it_was(stock, tmp_path, row, field):
    before = files(tmp_path)
    rows = [dict(r) for r in NEW]
    rows[row][field] = "B" if field == "CODE" else 101
    with pytest.raises(tavrin.Error) as e:
        with stock.transaction():
            for r in rows:
                stock.append(r)
    assert e.value.code == 8502
    assert f"record {row + 1} of the 3" in e.value.where
    stock.flush()
    assert files(tmp_path) == before
    assert len(stock) == 3 and [r["CODE"] for r in stock.index(tmp_path / "code.ix3")] == ["A", "B", "C"]


@pytest.mark.parametrize("recno,field", [(1, "CODE"), (2, "SERIAL"), (3, "CODE"), (3, "SERIAL")])
def test_a_failing_update_at_any_pack_leaves_every_file_as_it_was(stock, tmp_path, recno, field):
    before = files(tmp_path)
    changes = {1: {"QTY": 9}, 2: {"QTY": 8, "CODE": "X"}, 3: {"SERIAL": 300}}
    clash = {"CODE": "A" if recno != 1 else "C", "SERIAL": 100 if recno != 1 else 102}
    changes[recno] = dict(changes[recno], **{field: clash[field]})
    with pytest.raises(tavrin.Error) as e:
        with stock.transaction():
            for n, values in changes.items():
                stock.update(n, values)
    assert e.value.code == 8502
    stock.flush()
    assert files(tmp_path) == before


def test_a_transaction_that_succeeds_makes_every_change(stock, tmp_path):
    with stock.transaction() as tx:
        for r in NEW:
            assert stock.append(r) is None
    assert tx.recnos == [4, 5, 6]
    with stock.transaction():
        stock.update(1, {"CODE": "Z", "QTY": 1})
        stock.update(4, {"SERIAL": 999})
    code = stock.index(tmp_path / "code.ix3")
    serial = stock.index(tmp_path / "serial.ix3")
    assert [r["CODE"] for r in code] == ["B", "C", "D", "E", "F", "Z"]
    assert serial.find(999).recno == 4 and 200 not in serial
    assert sorted(r.recno for r in stock.index(tmp_path / "qty.ix3").find_all(1)) == [1, 4]


def test_an_exception_in_the_block_makes_no_change(stock, tmp_path):
    before = files(tmp_path)
    with pytest.raises(RuntimeError):
        with stock.transaction():
            stock.append(NEW[0])
            raise RuntimeError("changed my mind")
    stock.flush()
    assert files(tmp_path) == before


def test_a_transaction_holds_appends_or_updates_and_at_most_256_packs(stock):
    with pytest.raises(RuntimeError):
        with stock.transaction():
            stock.append(NEW[0])
            stock.update(1, {"QTY": 1})
    with pytest.raises(tavrin.Error) as e:
        with stock.transaction():
            for i in range(86):  # 86 rows x 3 indexes = 258 packs
                stock.append({"CODE": f"N{i}", "SERIAL": 1000 + i})
    assert e.value.name == "XB_LIST_TOO_LONG"
    assert len(stock) == 3


def test_without_indexes_a_failing_append_cuts_the_records_off_again(new_table, tmp_path):
    t = new_table([("N", "N", 2)])
    t.append({"N": 1})
    t.flush()
    with pytest.raises(ValueError):
        with t.transaction():
            t.append({"N": 2})
            t.append({"N": 300})  # does not fit: nothing is added
    assert [r["N"] for r in t] == [1]
