"""Tavrin for Python: DBF tables, B-tree indexes, transactions and locks.

    import tavrin
    t = tavrin.Table.create("people.dbf", [("NAME", "C", 20), ("AGE", "N", 3)])
    t.append({"NAME": "Ada", "AGE": 36})
    by_name = t.create_index("people_name.ix3", "NAME")
    print(by_name.find("Ada")["AGE"])
    t.close()

Table: a DBF data file with its memo file; Index: an IX3 index file on a table; Record: one
record as a read-only mapping; Error: a failure the engine reported. help() on each explains
its calls.
"""
import atexit
import contextlib
import os

from . import _tavrin
from ._values import Error, InvalidUse, Record

__all__ = ["Table", "Index", "Record", "Error", "InvalidUse", "JOURNAL_DEFAULT", "result_name", "result_text"]

# Tables open with the engine's rollback journal unless asked otherwise (journal=False).
JOURNAL_DEFAULT = _tavrin.JOURNAL_AVAILABLE

result_name = _tavrin.result_name
result_text = _tavrin.result_text

# Header byte 29 (the language driver) for each code page, and the Python codec for each byte.
_DRIVER_OF_CODEC = {"cp437": 0x01, "cp850": 0x02, "cp1252": 0x03, "cp866": 0x26,
                    "cp852": 0x64, "cp1250": 0xC8, "cp1251": 0xC9}
_CODEC_OF_DRIVER = {v: k for k, v in _DRIVER_OF_CODEC.items()}
_CODEC_OF_DRIVER[0x57] = "cp1252"

_MEMO_LAYOUTS = {"dbt": 0x8B, "dbase3": 0x83, "foxpro": 0xF5}
_SORTS = {"national": 2, "bytes": 1, "int16": 3, "uint16": 4, "int32": 5, "uint32": 6}
_FIXED_LENGTHS = {"D": 8, "L": 1, "M": 10, "G": 10, "P": 10, "I": 4, "B": 8, "Y": 8, "T": 8}

atexit.register(_tavrin.shutdown)


def _codec(name):
    import codecs
    return codecs.lookup(name).name


class _ClosedByWith:
    """What a table and an index share: `closed`, and `with` closing it at the end."""

    @property
    def closed(self):
        return self._core.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Table(_ClosedByWith):
    """A DBF table: its data file, its memo file (if it has memo fields) and the indexes
    opened on it.

    Table(path, exclusive=False, encoding=None, decimals=False, include_deleted=False,
          journal=None, char_decode_errors="strict")
      path: the .dbf file. exclusive: no other opener may use the file meanwhile.
      encoding: the Python codec for text and memo fields; by default the code page recorded
        in the file (cp437, cp850, cp1252, ...), or ASCII when it records none.
      decimals: numbers of fields with decimals as decimal.Decimal rather than float.
      include_deleted: whether iteration (and index walks) include records carrying the
        delete mark; by default they are skipped, and t.deleted gives them alone (as in
        dbfread). Every record carries .deleted.
      journal: the engine's rollback journal (JOURNAL_DEFAULT, True, when None): after a crash
        the table and its indexes are as at their last commit. False turns it off.

    len(t), iteration in file order, t[n] (record n, from 1), append(), update(), delete(),
    undelete(), pack(), zap(), index(), create_index(), transaction(), lock(), to_records(),
    to_dataframe(), close(). A table is also a context manager that closes it.

    A table, its indexes and their walks are used from one thread at a time (the engine
    serializes its calls; these objects hold positions of their own).

    Values: C as str (trailing blanks removed), N and F as int (no decimals) or float
    (Decimal with decimals=True), D as datetime.date, L as True, False or None (unknown),
    M as str, G and P as bytes, Visual FoxPro I, B, Y, T as int, float, Decimal, datetime;
    blank fields as None.
    """

    def __init__(self, path, exclusive=False, encoding=None, decimals=False,
                 include_deleted=False, journal=None, char_decode_errors="strict"):
        if journal is None:
            journal = JOURNAL_DEFAULT
        self._core = _tavrin.Table(str(path), exclusive, journal, "ascii", decimals,
                                   char_decode_errors)
        if encoding is None:
            encoding = _CODEC_OF_DRIVER.get(self._core.language_driver, "ascii")
        self._core.encoding = _codec(encoding)
        self._deleted = include_deleted
        self._transaction = None
        self._indexes = {}  # real path -> Index: the table keeps what it opened until closed

    @classmethod
    def create(cls, path, fields, memo_layout="dbt", code_page="cp1252", **open_options):
        """Creates a table and opens it.

        fields: a list of (name, type) or (name, type, length) or (name, type, length,
        decimals): C text up to 255 bytes (or longer, read only by this engine), N number,
        F float, D date, L logical, M memo (text), G and P memo (bytes). D, L, M have their
        lengths. memo_layout: the memo file of tables with memo fields: "dbt" (the engine's
        own, whose deleted memos are reused), "dbase3" (0x83 tables, read by most programs)
        or "foxpro" (an FPT file). code_page: recorded in the file and used for its text
        (cp437, cp850, cp1252, cp866, cp852, cp1250, cp1251), or None to record none (text
        then ASCII unless encoding= says otherwise). Fails with Error 80 when the file exists.
        """
        normal = []
        for f in fields:
            name, ftype = f[0], f[1].upper()
            length = f[2] if len(f) > 2 else _FIXED_LENGTHS.get(ftype)
            if length is None:
                raise ValueError(f"field {name}: type {ftype} needs a length")
            decimals = f[3] if len(f) > 3 else 0
            normal.append((name, ftype, int(length), int(decimals)))
        if memo_layout not in _MEMO_LAYOUTS:
            raise ValueError(f"memo_layout: one of {sorted(_MEMO_LAYOUTS)}")
        driver = 0
        if code_page is not None:
            codec = _codec(code_page)
            if codec not in _DRIVER_OF_CODEC:
                raise ValueError(f"code_page: one of {sorted(_DRIVER_OF_CODEC)}")
            driver = _DRIVER_OF_CODEC[codec]
        types = {f[1] for f in normal}
        if types & {"G", "P"} and "M" not in types:
            # binary memos alone: the memo file is made here, the C++ layer makes it for M
            _tavrin.create_table(str(path), normal, _MEMO_LAYOUTS[memo_layout], driver)
        else:
            _tavrin.create_layer_table(str(path), normal, _MEMO_LAYOUTS[memo_layout], driver)
        return cls(path, **open_options)

    # ---- what the table is

    @property
    def path(self):
        """The data file's name, as opened."""
        return self._core.path

    @property
    def fields(self):
        """The fields as (name, type, length, decimals) tuples, in record order."""
        return list(self._core.fields)

    @property
    def field_names(self):
        """The field names in record order."""
        return [f[0] for f in self._core.fields]

    @property
    def encoding(self):
        """The Python codec of the table's text."""
        return self._core.encoding

    @property
    def file_id(self):
        """Header byte 0: 0x03 plain, 0x8B, 0x83, 0xF5, 0x30 with memo file."""
        return self._core.file_id

    def __len__(self):
        """The number of records, deleted ones included (as in the file's header)."""
        return self._core.size()

    # ---- reading

    def __getitem__(self, recno):
        """Record recno (from 1), deleted or not; IndexError when there is none."""
        if recno < 1:
            raise IndexError(f"record {recno}: records are numbered from 1")
        return self._core.read(recno, True)

    def __iter__(self):
        """The records in file order; deleted ones only when the table was opened with
        include_deleted=True."""
        return self.records()

    @property
    def deleted(self):
        """The records carrying the delete mark, in file order."""
        return (r for r in self.records(include_deleted=True) if r.deleted)

    def records(self, include_deleted=None, batch=4096):
        """The records in file order (deleted ones as include_deleted says, by default as
        the table was opened)."""
        with_deleted = self._deleted if include_deleted is None else include_deleted
        n = 1
        while True:
            last = min(n + batch - 1, self._core.size())
            if last < n:
                return
            yield from self._core.read_range(n, last, with_deleted)
            n = last + 1

    def to_records(self, include_deleted=None):
        """Every record as a dict, in file order."""
        return [dict(r) for r in self.records(include_deleted)]

    def to_dataframe(self, include_deleted=None):
        """The table as a pandas.DataFrame (pandas must be installed: Debian's
        python3-pandas), one column per field."""
        import pandas
        rows = [r._values for r in self.records(include_deleted)]
        return pandas.DataFrame.from_records(rows, columns=self.field_names)

    # ---- writing

    def append(self, values):
        """Adds a record from a dict of field name to value (fields left out are blank) and
        returns its number. Every index open on the table gets its key, all or nothing. In
        a transaction() the record is added when the transaction ends (returns None)."""
        if self._transaction is not None:
            self._transaction._add("append", values)
            return None
        return self._core.append(dict(values))

    def update(self, recno, values):
        """Rewrites the fields named in values of record recno; the keys of open indexes
        move with them, all or nothing. In a transaction() it happens when it ends."""
        if self._transaction is not None:
            self._transaction._add("update", (recno, dict(values)))
            return
        self._core.update(recno, dict(values))

    def delete(self, recno):
        """Marks record recno deleted (pack() drops it; its keys stay until then)."""
        self._core.mark(recno, True)

    def undelete(self, recno):
        """Removes the delete mark of record recno."""
        self._core.mark(recno, False)

    def pack(self):
        """Drops the deleted records (the others are renumbered) and rebuilds every index
        open on the table. Indexes not open then must be rebuilt with reindex()."""
        self._core.pack()

    def zap(self):
        """Removes every record, and every key of the open indexes."""
        self._core.zap()

    def flush(self):
        """Writes the headers (record count, keys) of the table and its indexes to disk."""
        self._core.flush()

    # ---- indexes

    def index(self, path, exclusive=False):
        """Opens an existing index file on this table (or gives the one already open); it
        stays open, kept up to date by append() and update(), until it or the table is
        closed."""
        real = os.path.realpath(path)
        idx = self._indexes.get(real)
        if idx is None or idx.closed:
            idx = Index(self, _tavrin.Index(self._core, str(path), exclusive))
            self._indexes[real] = idx
        return idx

    @property
    def indexes(self):
        """The indexes open on the table."""
        return [i for i in self._indexes.values() if not i.closed]

    def create_index(self, path, expression, unique=False, sort="national", node_size=512):
        """Creates an index file on a key expression ("NAME", "UPPER(NAME)",
        "SUBSTR(LNAME,1,4)+SSN", a numeric field with sort="int32" ...), fills it from the
        records and opens it. unique=False allows equal keys. sort: "national" (the
        collation, case-insensitive), "bytes", "int16", "uint16", "int32", "uint32".
        node_size: 512, 1024 or 2048."""
        if sort not in _SORTS:
            raise ValueError(f"sort: one of {sorted(_SORTS)}")
        core = _tavrin.Index.create(self._core, str(path), expression, _SORTS[sort], not unique,
                                    node_size)
        idx = Index(self, core)
        self._indexes[os.path.realpath(path)] = idx
        return idx

    # ---- all or nothing, and locks

    @contextlib.contextmanager
    def transaction(self):
        """with table.transaction(): ... collects the append() and update() calls made in
        the block and makes them at its end in one engine call, all or nothing over the
        records and every open index: when one fails (a key already in a unique index, a
        write error), none is left in the files and Error says which one failed. An
        exception in the block makes none of them. A transaction holds either appends or
        updates, and at most 256 records times open indexes."""
        if self._transaction is not None:
            raise RuntimeError("a transaction is already open on this table")
        tx = _Transaction()
        self._transaction = tx
        try:
            yield tx
        finally:
            self._transaction = None
        tx._commit(self._core)

    @contextlib.contextmanager
    def lock(self, shared=False, timeout=None):
        """with table.lock(shared=False, timeout=None): holds the whole-file locks of the
        data file and of every open index for the block, exclusive or shared, against
        other processes. The engine's locks do not wait; this retries every few
        milliseconds until timeout seconds have passed (None: for ever, 0: one try), then
        raises Error with code 11 (EAGAIN). Changes not yet written are written first; taking
        the lock reads the headers again, so what another process wrote is seen; releasing
        an exclusive one writes them."""
        self._core.lock(shared, -1.0 if timeout is None else float(timeout))
        try:
            yield self
        finally:
            self._core.unlock()

    # ---- closing

    def close(self):
        """Closes the indexes opened on the table, then the table (headers written)."""
        self._core.close()
        self._indexes.clear()

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self)} records"
        return f"<tavrin.Table {self.path!r}, {state}>"


class _Transaction:
    def __init__(self):
        self.kind = None
        self.items = []

    def _add(self, kind, item):
        if self.kind not in (None, kind):
            raise RuntimeError("a transaction holds either appends or updates, not both")
        self.kind = kind
        self.items.append(item)

    def _commit(self, core):
        if not self.items:
            return
        if self.kind == "append":
            self.recnos = core.insert_many([dict(v) for v in self.items], True)
        else:
            core.update_many(self.items, True)


class Index(_ClosedByWith):
    """An index file opened on a table (Table.index() or Table.create_index()).

    find(value) the first record whose key is value (KeyError when none), get(value,
    default=None), find_all(value), value in index, range(lo, hi) the records with keys
    from lo to hi inclusive in key order (either may be None), iteration in key order and
    reversed(index), len(index) the number of keys, reindex(progress=None), close().
    A value is what the fields of the key expression hold: one value, or a tuple of one per
    field in the order the expression names them. Deleted records are skipped unless the
    table was opened with include_deleted=True.
    """

    def __init__(self, table, core):
        self._table = table
        self._core = core

    @property
    def expression(self):
        """The key expression."""
        return self._core.expression

    @property
    def path(self):
        return self._core.path

    @property
    def unique(self):
        """Whether equal keys are refused."""
        return not self._core.duplicates

    def __len__(self):
        return self._core.size()

    def key(self, value):
        """The key bytes the index holds for value."""
        return self._core.key_of(value)

    def _walk(self, forward, start, stop):
        return _tavrin.KeyWalk(self._core, forward, start, stop, self._table._deleted)

    def find(self, value):
        """The first record (in key order) whose key is value; KeyError when there is none."""
        rec = self._core.find(value)
        if rec is None or (rec.deleted and not self._table._deleted):
            for rec in self._walk(True, value, value):  # an equal key of a live record
                return rec
            raise KeyError(value)
        return rec

    def get(self, value, default=None):
        """As find(), with default when there is no such key."""
        try:
            return self.find(value)
        except KeyError:
            return default

    def __contains__(self, value):
        return self.get(value) is not None

    def find_all(self, value):
        """Every record whose key is value, in key order."""
        return list(self._walk(True, value, value))

    def range(self, lo=None, hi=None, reverse=False):
        """The records with keys from lo to hi, both included, in key order (from hi down
        to lo with reverse=True); lo or hi None leaves that end open."""
        if reverse:
            if lo is None and hi is None:
                return self._walk(False, None, None)
            return iter(_tavrin.reverse_range(self._core, lo, hi, self._table._deleted))
        return self._walk(True, lo, hi)

    def __iter__(self):
        """The records in key order."""
        return self._walk(True, None, None)

    def __reversed__(self):
        """The records from the highest key down."""
        return self._walk(False, None, None)

    def reindex(self, progress=None):
        """Rebuilds the index from the table's records. progress: called with the
        percentage done (1 to 99 while it runs, then 100)."""
        self._core.reindex(progress)

    def close(self):
        """Closes the index file; the table no longer keeps it up to date."""
        self._core.close()

    def __repr__(self):
        return f"<tavrin.Index {self.path!r} on {self.expression!r}>"
