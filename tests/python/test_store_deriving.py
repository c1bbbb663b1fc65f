"""Deriving DeterministicSingleTimeSeries views from the stored
SingleTimeSeries: window counts, reruns, refusals that write nothing, and the
views read back over their sources' own values."""
import datetime as dt
import hashlib

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (Deterministic, IntegrityError, InvalidParameterError, ReadOnlyStoreError,
                      SingleTimeSeries, StorageError, Store, TimeSeriesError)

from conftest import START, UTC, component, hourly

hooks = kestrava_testing
ATTRIBUTE = kestrava.OwnerCategory.SupplementalAttribute


def add(store, series, owner_id=1, category=None, **kwargs):
    return store.add_time_series(owner_id, "Gen", category or component(), series, **kwargs)


def rows(store):
    return len(hooks.row_data_hashes(store))


def new_ids(store, before):
    return sorted(set(hooks.row_data_hashes(store)) - before)


def test_a_year_of_hours_in_daily_and_hourly_windows(store):
    add(store, hourly(np.arange(8760.0)))
    before = set(hooks.row_data_hashes(store))
    assert store.transform_single_time_series("PT24H", "PT24H") == 1
    assert store.transform_single_time_series(dt.timedelta(hours=24), dt.timedelta(hours=1)) == 1
    daily, each_hour = (store.read_by_id(i) for i in new_ids(store, before))
    assert (daily.count, daily.interval) == (365, "P1D")
    assert (each_hour.count, each_hour.interval) == (8737, "PT1H")

    assert store.transform_single_time_series("PT24H", "PT24H") == 0
    add(store, hourly(np.arange(8760.0), name="wind"))
    count = rows(store)
    with pytest.raises(InvalidParameterError) as info:
        store.transform_single_time_series("PT48H", "PT24H")
    assert str(info.value) == (
        "cannot derive DeterministicSingleTimeSeries for 'load' at interval P1D: a view with "
        "horizon P1D already exists (requested P2D); remove it first or transform at a "
        "different interval")
    assert rows(store) == count


def test_a_view_reads_as_the_deterministic_built_by_hand(store):
    source = add(store, hourly(np.arange(48.0) * 2, units="MW"))
    before = set(hooks.row_data_hashes(store))
    assert store.transform_single_time_series("PT24H", "PT12H") == 1
    (view,) = new_ids(store, before)
    assert hooks.row_data_hashes(store)[view] == hooks.row_data_hashes(store)[source]
    data = np.array([[2.0 * (12 * w + step) for w in range(3)] for step in range(24)])
    by_hand = Deterministic(START, "PT1H", "PT24H", "PT12H", 3, data, "load", units="MW")
    assert store.read_by_id(view) == by_hand
    assert store.read_by_id(source) == hourly(np.arange(48.0) * 2, units="MW")


@pytest.mark.parametrize("length,horizon,interval,message", [
    (48, "PT90M", "PT1H", "horizon PT1H30M is not evenly divisible by resolution PT1H"),
    (48, "PT72H", "PT24H",
     "horizon P3D (72 steps) exceeds the SingleTimeSeries length (48) at resolution PT1H"),
    (48, "PT24H", "PT36H",
     "interval P1DT12H is longer than the horizon P1D, which would leave gaps between windows"),
    (48, "PT24H", "P1M",
     "interval P1M must be zero or a positive integer multiple of resolution PT1H"),
    (48, "PT24H", "PT0S",
     "a zero interval derives a single window covering the whole series, but horizon P1D (24 "
     "steps) does not span the SingleTimeSeries length (48) at resolution PT1H"),
])
def test_plans_that_cannot_be_met_are_refused(store, length, horizon, interval, message):
    add(store, hourly(range(length)))
    with pytest.raises(InvalidParameterError) as info:
        store.transform_single_time_series(horizon, interval)
    assert str(info.value) == message
    assert rows(store) == 1


def test_a_zero_interval_over_the_whole_series_is_one_window(store):
    add(store, hourly(range(48)))
    before = set(hooks.row_data_hashes(store))
    assert store.transform_single_time_series("PT48H", "PT0S") == 1
    (view,) = new_ids(store, before)
    assert store.read_by_id(view).count == 1


def test_a_monthly_series_from_the_end_of_january(store):
    jan31 = dt.datetime(2023, 1, 31, tzinfo=UTC)
    add(store, SingleTimeSeries(jan31, "P1M", np.arange(12.0), "price"))
    with pytest.raises(InvalidParameterError) as info:
        store.transform_single_time_series("P2M", "P1M")
    assert str(info.value) == (
        "cannot derive DeterministicSingleTimeSeries at resolution P1M: the source grid steps "
        "from 2023-01-31 00:00:00 UTC, whose day of month is clamped by shorter months, so "
        "window 1 could not describe the source's own timestamps -- it would carry their values "
        "under different dates. Anchor the series on a day every month has, or store its "
        "instants explicitly with NonSequentialTimeSeries.")
    assert rows(store) == 1
    assert store.transform_single_time_series("P1M", "P1M") == 1


def test_a_series_with_a_stored_forecast_is_refused_whole(store):
    add(store, hourly(range(48), name="a"))
    add(store, hourly(range(48), name="fc"))
    add(store, Deterministic(START, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "fc"))
    with pytest.raises(InvalidParameterError, match="for 'fc': a Deterministic forecast of the "
                       "same series already exists; they are mutually exclusive$"):
        store.transform_single_time_series("PT24H", "PT24H")
    assert rows(store) == 3


def test_filters_and_grids(store):
    add(store, hourly(range(48)))
    add(store, SingleTimeSeries(START, "P1D", np.arange(10.0), "daily"), owner_id=2,
        category=ATTRIBUTE)
    assert store.transform_single_time_series("P1D", "P1D", owner_category=component()) == 1
    assert store.transform_single_time_series("P1D", "P1D", resolution="P1D") == 1
    assert store.transform_single_time_series("P1D", "P1D") == 0
    add(store, hourly(range(47), name="short"))
    with pytest.raises(IntegrityError, match=r"^SingleTimeSeries at resolution PT1H have more "
                       r"than one \(initial_timestamp, length\) pair"):
        store.transform_single_time_series("PT24H", "PT12H")


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def by_hand_every_12h():
    """The view PT24H every PT12H of hourly(np.arange(48.0)), built by hand."""
    data = np.array([[12.0 * w + step for w in range(3)] for step in range(24)])
    return Deterministic(START, "PT1H", "PT24H", "PT12H", 3, data, "load")


def test_views_join_an_open_transaction(store):
    add(store, hourly(range(48)))
    with pytest.raises(RuntimeError):
        with store.transaction():
            assert store.transform_single_time_series("PT24H", "PT24H") == 1
            assert rows(store) == 2
            raise RuntimeError("roll back")
    assert rows(store) == 1


def test_views_committed_with_a_transaction_outlive_the_store(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add(s, hourly(np.arange(48.0)))
        before = set(hooks.row_data_hashes(s))
        with s.transaction():
            add(s, hourly(np.arange(48.0), name="wind"), owner_id=2)
            assert s.transform_single_time_series("PT24H", "PT12H") == 2
        views = new_ids(s, before)[1:]
    with Store.open(path) as s:
        assert s.read_by_id(views[0]) == by_hand_every_12h()
        assert s.read_by_id(views[1]).name == "wind"


def sqlite_rolls_back(store):
    """Makes SQLite roll the open transaction back: the catalog is full."""
    hooks.execute_sql(store, "PRAGMA max_page_count = 1;")
    big = {f"f{i:03}": "x" * 200 for i in range(200)}
    with pytest.raises(StorageError):
        add(store, hourly(range(24), name="full"), owner_id=9, features=big)
    hooks.execute_sql(store, "PRAGMA max_page_count = 1073741823;")


def test_a_transaction_sqlite_rolled_back_refuses_only_a_real_write(store):
    store.begin_transaction()
    sqlite_rolls_back(store)
    assert store.transform_single_time_series("PT24H", "PT24H") == 0
    store.rollback_transaction()
    add(store, hourly(range(48)))
    store.begin_transaction()
    sqlite_rolls_back(store)
    with pytest.raises(InvalidParameterError, match="^the open transaction was rolled back by "
                       "SQLite after a failed statement, so nothing it did remains; call "
                       "rollback_transaction to discard it before writing again$"):
        store.transform_single_time_series("PT24H", "PT24H")
    store.rollback_transaction()
    assert rows(store) == 1
    assert store.transform_single_time_series("PT24H", "PT24H") == 1


def test_a_write_the_catalog_refuses_part_way_leaves_no_view(store):
    for owner in (1, 2, 3):
        add(store, hourly(range(48)), owner_id=owner)
    hooks.execute_sql(store, """
        CREATE TEMP TRIGGER refuse_second_view BEFORE INSERT ON main.time_series_associations
        WHEN NEW.time_series_type = 3
         AND (SELECT count(*) FROM main.time_series_associations WHERE time_series_type = 3) >= 1
        BEGIN SELECT RAISE(ABORT, 'no second view'); END;""")
    with pytest.raises(StorageError, match="^sqlite: constraint failed"):
        store.transform_single_time_series("PT24H", "PT24H")
    assert rows(store) == 3
    hooks.execute_sql(store, "DROP TRIGGER refuse_second_view;")
    assert store.transform_single_time_series("PT24H", "PT24H") == 3


def test_views_over_a_catalog_in_memory_leave_the_array_file_as_it_was(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        source = add(s, hourly(np.arange(48.0)))
    arrays = digest(path)
    with Store.open(path, catalog="memory") as s:
        assert s.transform_single_time_series("PT24H", "PT12H") == 1
        (view,) = new_ids(s, {source})
        assert s.read_by_id(view) == by_hand_every_12h()
        reader = s.build_forecast_reader("Deterministic", "PT1H")
        s.forecast_read(reader, START + dt.timedelta(hours=24))
        np.testing.assert_array_equal(reader.entry_values(0), np.arange(24.0, 48.0))
    assert digest(path) == arrays
    with Store.open(path) as s:
        assert list(hooks.row_data_hashes(s)) == [source]

    with Store.open(path, catalog="memory") as s:
        assert s.transform_single_time_series("PT24H", "PT12H") == 1
        (view,) = new_ids(s, {source})
        s.persist_catalog()
    with Store.open(path) as s:
        assert s.read_by_id(view) == by_hand_every_12h()
        assert s.read_by_id(source) == hourly(np.arange(48.0))


def test_arguments_then_closed_then_read_only(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add(s, hourly(range(48)))
    with Store.open(path, read_only=True) as s:
        with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
            s.transform_single_time_series("PT24H", "PT24H")
    s = Store.create(in_memory=True)
    assert s.transform_single_time_series("PT24H", "PT24H") == 0
    s.close()
    with pytest.raises(TypeError) as info:
        s.transform_single_time_series("PT24H", "PT24H", owner_category=0)
    assert info.value.__notes__ == ["while processing 'owner_category'"]
    with pytest.raises(TypeError, match="^period must be a datetime.timedelta or an ISO-8601 "
                       "duration string$"):
        s.transform_single_time_series(24, "PT24H")
    with pytest.raises(InvalidParameterError):
        s.transform_single_time_series("PT24H", "PT1H", resolution="hourly")
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.transform_single_time_series("PT24H", "PT24H")
