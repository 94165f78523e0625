"""Locks between processes: nothing lost under table.lock(), and a held lock times out."""
import subprocess
import sys
import textwrap

import pytest

import tavrin

WORKER = textwrap.dedent("""
    import sys, tavrin
    path, index, who, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    t = tavrin.Table(path)
    t.index(index)
    for _ in range(rounds):
        with t.lock(timeout=60):
            counter = t[1]
            t.update(1, {"N": counter["N"] + 1})
            t.append({"WHO": who, "N": counter["N"]})
    t.close()
""")

HOLDER = textwrap.dedent("""
    import sys, tavrin
    t = tavrin.Table(sys.argv[1])
    with t.lock(shared=sys.argv[2] == "shared"):
        print("locked", flush=True)
        sys.stdin.readline()
    t.close()
""")


@pytest.fixture
def counter(tmp_path):
    path = tmp_path / "c.dbf"
    with tavrin.Table.create(path, [("WHO", "C", 2), ("N", "N", 8)]) as t:
        t.create_index(tmp_path / "n.ix3", "N", sort="int32")
        t.append({"WHO": "--", "N": 0})
    return path, tmp_path / "n.ix3"


def test_two_processes_under_the_lock_lose_nothing(counter):
    path, index = counter
    rounds = 150
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(path), str(index), who, str(rounds)])
             for who in ("p1", "p2")]
    assert [p.wait(timeout=300) for p in procs] == [0, 0]
    with tavrin.Table(path) as t:
        n = t.index(index)
        assert t[1]["N"] == 2 * rounds
        assert len(t) == 2 * rounds + 1
        # every value the counter passed through was seen by exactly one process
        assert sorted(r["N"] for r in t if r.recno > 1) == list(range(2 * rounds))
        # and the index holds every key both processes stored
        assert [r["N"] for r in n] == list(range(2 * rounds + 1))


@pytest.mark.parametrize("held,asked,waits", [
    ("exclusive", False, True), ("exclusive", True, True), ("shared", False, True), ("shared", True, False)])
def test_a_lock_held_elsewhere_times_out_unless_both_are_shared(counter, held, asked, waits):
    path, _ = counter
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), held],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        with tavrin.Table(path) as t:
            if waits:
                with pytest.raises(tavrin.Error) as e:
                    with t.lock(shared=asked, timeout=0.2):
                        pass
                assert e.value.code == 11
            else:
                with t.lock(shared=True, timeout=0):
                    assert t[1]["N"] == 0
    finally:
        holder.communicate("\n", timeout=30)
    assert holder.returncode == 0
    with tavrin.Table(path) as t:  # released: the lock is had at once
        with t.lock(timeout=0):
            pass


def test_a_lock_after_unwritten_appends_writes_them_first(counter):
    path, index = counter
    with tavrin.Table(path) as t:
        t.index(index)
        t.append({"WHO": "x", "N": 7})  # the header's record count is not on disk yet
        with t.lock(timeout=1):
            with tavrin.Table(path) as other:
                assert len(other) == 2
