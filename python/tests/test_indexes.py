"""Indexes: look-ups, ranges and walks in key order against a sorted model."""
import random
import threading

import pytest

import tavrin


@pytest.fixture
def people(new_table, tmp_path):
    """A table of 400 random names and numbers (with duplicates), indexed both ways."""
    rng = random.Random(7)
    t = new_table([("NAME", "C", 6), ("NUM", "N", 6)])
    rows = []
    for _ in range(400):
        name = "".join(rng.choice("aBcD") for _ in range(rng.randint(1, 4)))
        num = rng.randint(-500, 500)
        rows.append((name, num))
    by_name = t.create_index(tmp_path / "name.ix3", "NAME", sort="bytes")
    for name, num in rows[:200]:
        t.append({"NAME": name, "NUM": num})
    t.flush()
    # the second index is built from the records already there, then kept up to date
    by_num = t.create_index(tmp_path / "num.ix3", "NUM", sort="int32")
    for name, num in rows[200:]:
        t.append({"NAME": name, "NUM": num})
    return t, by_name, by_num, rows


def model(rows, key):
    # equal keys stay in the order they were added: record number order
    return sorted(((key(r), n) for n, r in enumerate(rows, 1)), key=lambda kn: (kn[0], kn[1]))


def same_walk(records, want, key_field):
    """records walked in key order match want [(key, recno)]: the keys in the same order and
    the same records under each key (a rebuilt index orders equal keys as its sort left them)."""
    got = [(r[key_field], r.recno) for r in records]
    assert [k for k, _ in got] == [k for k, _ in want]
    assert sorted(got) == sorted(want)


def name_key(row):
    return row[0].encode().ljust(6)


def test_walks_in_key_order_forward_and_reversed(people):
    t, by_name, by_num, rows = people
    names = model(rows, name_key)
    assert [r.recno for r in by_name] == [n for _, n in names]
    nums = model(rows, lambda r: r[1])
    same_walk(by_num, nums, "NUM")
    same_walk(reversed(by_num), list(reversed(nums)), "NUM")
    # reversed is the forward walk backwards, equal keys included
    assert [r.recno for r in reversed(by_num)] == [r.recno for r in by_num][::-1]
    assert len(by_name) == len(by_num) == 400


@pytest.mark.parametrize("seed", range(5))
def test_ranges_match_the_model(people, seed):
    t, by_name, by_num, rows = people
    rng = random.Random(seed)
    nums = model(rows, lambda r: r[1])
    for _ in range(30):
        lo, hi = sorted(rng.sample(range(-520, 520), 2))
        if rng.random() < 0.3:
            lo, hi = sorted((rows[rng.randrange(400)][1], hi))  # a bound that is a stored key
        want = [(k, n) for k, n in nums if lo <= k <= hi]
        same_walk(by_num.range(lo, hi), want, "NUM")
        assert [r.recno for r in by_num.range(lo, hi, reverse=True)] == \
            [r.recno for r in by_num.range(lo, hi)][::-1]
        same_walk(by_num.range(lo, None), [(k, n) for k, n in nums if k >= lo], "NUM")
        same_walk(by_num.range(None, hi), [(k, n) for k, n in nums if k <= hi], "NUM")
        assert list(by_num.range(hi + 1, lo)) == []  # a start past the stop
        assert list(by_num.range(hi + 1, lo, reverse=True)) == []
    names = model(rows, name_key)
    for lo, hi in [("B", "c"), ("a", "a"), ("D", "DDDD"), ("", "zz"), ("c", "B")]:
        want = [n for k, n in names if lo.encode().ljust(6) <= k <= hi.encode().ljust(6)]
        assert [r.recno for r in by_name.range(lo, hi)] == want


def test_find_gives_the_first_equal_key_and_keyerror_when_absent(people):
    t, by_name, by_num, rows = people
    for name, num in rows[:50]:
        equal = [n for n, r in enumerate(rows, 1) if r[1] == num]
        all_found = [r.recno for r in by_num.find_all(num)]
        assert sorted(all_found) == equal
        assert by_num.find(num).recno == all_found[0]
        assert by_name.find(name).recno == min(n for n, r in enumerate(rows, 1) if r[0] == name)
    absent = next(v for v in range(-600, 600) if v not in {r[1] for r in rows})
    with pytest.raises(KeyError):
        by_num.find(absent)
    assert by_num.get(absent, "none") == "none" and absent not in by_num
    with pytest.raises(KeyError):
        by_name.find("zzzz")


def test_a_walk_goes_on_where_it_was_when_the_index_is_used_meanwhile(people):
    t, by_name, by_num, rows = people
    walk = iter(by_num)
    seen = []
    for i, rec in enumerate(walk):
        seen.append(rec.recno)
        if i % 7 == 0:
            by_num.find(rows[i][1])          # moves the index's position
            list(by_num.range(-10, 10))
        if i == 100:
            t.append({"NAME": "zz", "NUM": 501})  # above everything: the walk reaches it
    assert seen == [r.recno for r in by_num]
    assert seen[-1] == 401


def test_updates_and_appends_move_the_keys_of_every_open_index(people):
    t, by_name, by_num, rows = people
    t.update(1, {"NUM": 9999, "NAME": "QQQ"})
    assert by_num.find(9999).recno == 1 and by_name.find("QQQ").recno == 1
    if rows[0][1] not in [r[1] for r in rows[1:]]:
        assert rows[0][1] not in by_num
    n = t.append({"NAME": "new", "NUM": -9999})
    assert next(iter(by_num)).recno == n


def test_unique_index_refuses_an_equal_key_and_adds_nothing(new_table, tmp_path):
    t = new_table([("CODE", "C", 4), ("N", "N", 3)])
    codes = t.create_index(tmp_path / "code.ix3", "CODE", unique=True)
    t.append({"CODE": "A1", "N": 1})
    with pytest.raises(tavrin.Error) as e:
        t.append({"CODE": "a1", "N": 2})  # national order is case-insensitive
    assert e.value.code == 8502 and e.value.name == "XB_KEY_EXISTS"
    assert len(t) == 1 and len(codes) == 1
    assert codes.unique and codes.find("a1")["N"] == 1


def test_deleted_records_are_left_out_of_walks_and_pack_rebuilds_the_indexes(new_table, tmp_path):
    t = new_table([("N", "N", 4)])
    idx = t.create_index(tmp_path / "n.ix3", "N", sort="int32")
    for v in [5, 3, 9, 1]:
        t.append({"N": v})
    t.delete(2)
    assert [r["N"] for r in idx] == [1, 5, 9]
    with pytest.raises(KeyError):
        idx.find(3)
    t.pack()
    assert [(r["N"], r.recno) for r in idx] == [(1, 3), (5, 1), (9, 2)]
    assert idx.find(1).recno == 3


def test_an_index_file_opened_again_and_a_compound_expression(new_table, tmp_path):
    t = new_table([("LAST", "C", 8), ("FIRST", "C", 8)])
    t.create_index(tmp_path / "full.ix3", "UPPER(LAST)+FIRST").close()
    full = t.index(tmp_path / "full.ix3")
    for last, first in [("smith", "Ann"), ("Jones", "Bob"), ("SMITH", "Al"), ("jones", "Amy")]:
        t.append({"LAST": last, "FIRST": first})
    assert full.expression == "UPPER(LAST)+FIRST"
    assert [(r["LAST"], r["FIRST"]) for r in full] == \
        [("jones", "Amy"), ("Jones", "Bob"), ("SMITH", "Al"), ("smith", "Ann")]
    assert full.find(("Smith", "Al"))["LAST"] == "SMITH"
    with pytest.raises(ValueError):
        full.find("Smith")  # two fields, one value


def test_reindex_reports_its_progress_and_rebuilds(new_table, tmp_path):
    t = new_table([("N", "N", 8)])
    with t.transaction():
        pass
    for i in range(30000):
        t.append({"N": (i * 7919) % 30011})
    idx = t.create_index(tmp_path / "n.ix3", "N", sort="int32")
    seen = []
    idx.reindex(progress=seen.append)
    assert seen[-1] == 100 and seen == sorted(seen) and all(1 <= p <= 100 for p in seen)
    values = [r["N"] for r in idx]
    assert values == sorted((i * 7919) % 30011 for i in range(30000))
