"""The installed package: imports from anywhere, documents its calls, journal switch."""
import os
import pydoc
import subprocess
import sys

import pytest

import tavrin


def test_imports_from_any_directory_as_the_installed_package(tmp_path):
    out = subprocess.run([sys.executable, "-c", "import tavrin, sys; print(tavrin.__file__)"],
                         cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    assert "site-packages" in out and os.path.isfile(out)


def test_help_explains_every_public_call():
    for cls in (tavrin.Table, tavrin.Index, tavrin.Record, tavrin.Error):
        assert cls.__doc__
    for cls in (tavrin.Table, tavrin.Index):
        for name, member in vars(cls).items():
            if not name.startswith("_") and callable(member):
                assert member.__doc__, f"{cls.__name__}.{name} has no docstring"
    assert "transaction" in pydoc.render_doc(tavrin.Table)


def test_tables_open_with_the_journal_unless_asked_otherwise(tmp_path):
    assert tavrin.JOURNAL_DEFAULT is True
    with tavrin.Table.create(tmp_path / "j.dbf", [("A", "C", 1)]) as t:
        t.append({"A": "x"})
    # A table opened with the journal leaves no journal file once its changes are committed.
    assert not (tmp_path / "j.dbf-journal").exists()
    with tavrin.Table(tmp_path / "j.dbf", journal=False) as t:
        assert len(t) == 1


def test_errors_carry_code_name_and_text():
    e = tavrin.Error(8501, tavrin.result_name(8501), tavrin.result_text(8501), "find")
    assert (e.code, e.name) == (8501, "XB_KEY_NOT_FOUND")
    assert "find" in str(e) and e.text in str(e)
