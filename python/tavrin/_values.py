"""The records and errors the engine module hands out."""
from collections.abc import Mapping

from ._tavrin import RecordBase


class Error(Exception):
    """A failure the engine reported.

    code: the engine's result code (below 8192 an operating-system errno, such as 2 for a
    missing file or 11 for a lock another process holds); name: its name, such as
    "XB_KEY_EXISTS"; text: its meaning in a line; where: the call that failed.
    """

    def __init__(self, code, name, text, where=""):
        super().__init__(code, name, text, where)
        self.code = code
        self.name = name
        self.text = text
        self.where = where

    def __str__(self):
        where = f"{self.where}: " if self.where else ""
        return f"{where}{self.text} ({self.name}, {self.code})"


class InvalidUse(Error, ValueError):
    """An Error about a value or a call the table cannot take: a value too long for its
    field or out of its range (code 34, ERANGE), of the wrong kind or an invalid date (22,
    EINVAL), a table or index already closed (8306, XB_NOT_OPEN). Also a ValueError."""


class Record(RecordBase, Mapping):
    """One record: a read-only mapping of field name to value, in field order.

    rec["NAME"] (names in any case), dict(rec), rec.keys(), rec.values(), rec.get(); rec.recno
    is its record number (from 1) and rec.deleted tells whether it carries the delete mark.
    Records are made by the tables and indexes that read them.
    """

    __slots__ = ()

    def __contains__(self, name):
        return name in self._names or (isinstance(name, str) and name.upper() in self._names)

    def __eq__(self, other):
        if isinstance(other, Record):
            return self._values == other._values and list(self._names) == list(other._names)
        return Mapping.__eq__(self, other)

    __hash__ = None

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in zip(self._names, self._values))
        return f"Record({self.recno}: {inner})"
