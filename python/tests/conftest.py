import pytest

import tavrin


@pytest.fixture
def new_table(tmp_path):
    """Makes tables in the test's directory: new_table(fields, name="t.dbf", **options)."""
    made = []

    def make(fields, name="t.dbf", **options):
        t = tavrin.Table.create(tmp_path / name, fields, **options)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()
