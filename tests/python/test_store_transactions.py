"""Nested transactions from Python: the explicit level methods, the
Transaction context manager, the write buffer's budget and flush."""
import warnings

import numpy as np
import pytest

import kestrava_testing
from kestrava import (InvalidParameterError, NotFoundError, ReadOnlyStoreError, StorageError,
                      Store, TimeSeriesError, Transaction)

from conftest import component, hourly

hooks = kestrava_testing
NO_LEVEL = "no transaction is open on this store"
ROLLED_BACK = ("the open transaction was rolled back by SQLite after a failed statement, so "
               "nothing it did remains; call rollback_transaction to discard it before writing "
               "again")
ROLLBACK_FAILED = ("kestrava transaction rollback failed; the store may retain partial work from "
                   "the transaction: ")


def add(store, name, seed=0.0):
    return store.add_time_series(1, "Gen", component(), hourly(np.arange(24.0) + seed, name=name))


def names(store):
    return sorted(store.read_by_id(id_).name for id_ in hooks.row_data_hashes(store))


class Boom(Exception):
    pass


def test_levels_nest_and_only_the_outermost_commit_is_durable(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as store:
        assert store.in_transaction is False
        store.begin_transaction()
        add(store, "a")
        store.begin_transaction()
        add(store, "b", 1)
        store.commit_transaction()
        assert store.in_transaction is True
        store.commit_transaction()
        assert store.in_transaction is False
    with Store.open(path) as store:
        assert names(store) == ["a", "b"]


def test_rollback_undoes_the_level(store):
    add(store, "kept")
    store.begin_transaction()
    add(store, "gone", 1)
    store.rollback_transaction()
    assert store.in_transaction is False
    assert names(store) == ["kept"]


@pytest.mark.parametrize("method", ["commit_transaction", "rollback_transaction"])
def test_commit_and_rollback_need_an_open_level(store, method):
    with pytest.raises(InvalidParameterError, match=f"^{NO_LEVEL}$"):
        getattr(store, method)()


def test_with_binds_the_store_and_commits_on_a_clean_exit(store):
    with store.transaction() as s:
        assert s is store
        assert store.in_transaction
        add(s, "a")
    assert not store.in_transaction
    assert names(store) == ["a"]


def test_an_exception_rolls_back_and_propagates_unchanged(store):
    raised = Boom("block failed")
    with pytest.raises(Boom) as caught:
        with store.transaction():
            add(store, "a")
            raise raised
    assert caught.value is raised
    assert not store.in_transaction
    assert names(store) == []


def test_inner_block_failure_caught_by_the_outer_block(store):
    with store.transaction():
        add(store, "outer")
        with pytest.raises(Boom):
            with store.transaction():
                add(store, "inner", 1)
                raise Boom()
        add(store, "after", 2)
    assert names(store) == ["after", "outer"]


def test_inner_block_failure_not_caught_rolls_back_both(store):
    with pytest.raises(Boom):
        with store.transaction():
            add(store, "outer")
            with store.transaction():
                add(store, "inner", 1)
                raise Boom()
    assert names(store) == []
    assert not store.in_transaction


def test_exit_looks_only_at_exc_type(store):
    t = store.transaction()
    assert isinstance(t, Transaction)
    t.__enter__()
    add(store, "a")
    assert t.__exit__() is False
    assert names(store) == ["a"]
    t.__enter__()  # the same object enters again: one more level
    add(store, "b", 1)
    assert t.__exit__(ValueError, None, None) is False
    assert names(store) == ["a"]
    assert not store.in_transaction


def test_signatures_and_no_constructor():
    assert Transaction.__enter__.__text_signature__ == "($self)"
    assert (Transaction.__exit__.__text_signature__
            == "($self, exc_type=None, exc_value=None, traceback=None)")
    assert Transaction.__enter__.__doc__.endswith(
        "Begin the transaction. Returns the store, so `as` binds something useful.")
    with pytest.raises(TypeError):
        Transaction()


def test_block_committing_its_own_level(store):
    with pytest.raises(InvalidParameterError, match=f"^{NO_LEVEL}$"):
        with store.transaction():
            add(store, "a")
            store.commit_transaction()
    assert names(store) == ["a"]
    # With an outer level open the exit commits that one instead.
    store.begin_transaction()
    with store.transaction():
        add(store, "b", 1)
        store.commit_transaction()
    assert not store.in_transaction
    assert names(store) == ["a", "b"]


def test_block_leaving_its_own_level_open(store):
    with store.transaction():
        store.begin_transaction()
        add(store, "a")
    assert store.in_transaction  # the level the with opened
    store.commit_transaction()
    assert names(store) == ["a"]


def test_closing_the_store_inside_a_block(tmp_path):
    path = tmp_path / "s.h5"
    store = Store.create(path)
    with pytest.warns(RuntimeWarning) as record:
        with pytest.raises(Boom):
            with store.transaction():
                add(store, "a")
                store.close()
                raise Boom()
    assert [str(w.message) for w in record] == [ROLLBACK_FAILED + "TimeSeriesError: store is closed"]

    store = Store.open(path)
    assert names(store) == []
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        with store.transaction():
            store.close()
    with Store.open(path) as store:
        assert names(store) == []


def test_closed_store_transaction_object_refuses_on_entry():
    store = Store.create(in_memory=True)
    store.close()
    t = store.transaction()
    assert isinstance(t, Transaction)
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        with t:
            pytest.fail("the block must not run")


def test_read_only_store_refuses_to_begin(tmp_path):
    path = tmp_path / "s.h5"
    Store.create(path).close()
    with Store.open(path, read_only=True) as store:
        with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
            with store.transaction():
                pytest.fail("the block must not run")
        with pytest.raises(ReadOnlyStoreError):
            store.begin_transaction()
        assert store.flush() is None


def test_failed_rollback_raises_when_warnings_are_errors(store):
    t = store.transaction()
    t.__enter__()
    store.rollback_transaction()  # the level is gone before the exit
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=f"InvalidParameterError: {NO_LEVEL}$"):
            t.__exit__(Boom, Boom(), None)


def sqlite_rolls_back(store):
    """Makes SQLite roll the open transaction back: the catalog is full."""
    hooks.execute_sql(store, "PRAGMA max_page_count = 1;")
    big = {f"f{i:03}": "x" * 200 for i in range(200)}
    with pytest.raises(StorageError):
        store.add_time_series(1, "Gen", component(), hourly(range(24), name="full"), features=big)
    hooks.execute_sql(store, "PRAGMA max_page_count = 1073741823;")


def test_transaction_rolled_back_by_sqlite_refuses_writes_until_rolled_back(store):
    add(store, "before")
    store.begin_transaction()
    add(store, "inside", 1)
    sqlite_rolls_back(store)
    for write in (store.begin_transaction, store.commit_transaction, lambda: add(store, "x", 2),
                  lambda: store.set_store_attribute("k", "v")):
        with pytest.raises(InvalidParameterError, match=f"^{ROLLED_BACK}$"):
            write()
    store.rollback_transaction()
    assert not store.in_transaction
    assert names(store) == ["before"]
    add(store, "after", 3)


def test_failed_commit_of_a_with_block_is_rolled_back_first(store):
    add(store, "before")
    with pytest.raises(InvalidParameterError, match=f"^{ROLLED_BACK}$"):
        with store.transaction():
            add(store, "inside", 1)
            sqlite_rolls_back(store)
    # The failed commit left no transaction behind.
    assert not store.in_transaction
    assert names(store) == ["before"]
    add(store, "after", 2)


def test_write_buffer_budget(tmp_path):
    with Store.create(tmp_path / "s.h5") as store:
        assert store.write_buffer_bytes == 134_217_728
        with pytest.raises(InvalidParameterError,
                           match="^write_buffer_bytes must be greater than zero$"):
            store.write_buffer_bytes = 0
        assert store.write_buffer_bytes == 134_217_728
        with pytest.raises(OverflowError) as caught:
            store.write_buffer_bytes = -1
        assert caught.value.__notes__ == ["while processing 'bytes'"]
        with pytest.raises(TypeError):
            store.write_buffer_bytes = "1"
        with pytest.raises(AttributeError):
            del store.write_buffer_bytes

        store.begin_transaction()
        add(store, "a")
        (data_hash,) = hooks.row_data_hashes(store).values()
        with pytest.raises(NotFoundError):  # pending, not in the array file yet
            hooks.array_location(store, data_hash)
        store.write_buffer_bytes = 1
        assert store.write_buffer_bytes == 1
        assert hooks.array_location(store, data_hash)[0] in ("packed", "standalone")
        store.rollback_transaction()
        with pytest.raises(NotFoundError):
            hooks.array_location(store, data_hash)
    closed = Store.create(in_memory=True)
    closed.close()
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        closed.write_buffer_bytes = 5
    with pytest.raises(OverflowError):  # the value is converted first
        closed.write_buffer_bytes = -1
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        closed.in_transaction


def test_flush_inside_a_transaction_writes_but_does_not_commit(tmp_path):
    with Store.create(tmp_path / "s.h5") as store:
        store.begin_transaction()
        add(store, "a")
        (data_hash,) = hooks.row_data_hashes(store).values()
        assert store.flush() is None
        assert store.in_transaction
        assert hooks.array_location(store, data_hash)[0] in ("packed", "standalone")
        store.rollback_transaction()
        assert names(store) == []
        with pytest.raises(NotFoundError):
            hooks.array_location(store, data_hash)
