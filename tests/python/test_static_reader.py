"""The static reader from Python: building it from filter keywords, filling it
at one instant, and reading its timeline, groups and buffers."""
import datetime as dt
import threading

import numpy as np
import pytest

import kestrava
from kestrava import (InvalidParameterError, NonSequentialTimeSeries, PersistentTimeSeries,
                      SingleTimeSeries, StaticReader, TimeSeriesError)

from conftest import START, UTC, component, hourly


def at(hours, start=START):
    return start + dt.timedelta(hours=hours)


def add(store, series, owner=1):
    return store.add_time_series(owner, "Gen", component(), series)


@pytest.fixture
def two_grids(store):
    """An early series from START and a late one from START + 3 h, 10 steps each."""
    early = add(store, hourly(np.arange(10.0), "early"), 1)
    late = add(store, hourly(100 + np.arange(10.0), "late", start=at(3)), 2)
    return store, early, late


def test_grid_reader_sweeps_every_column(store):
    a = add(store, hourly(np.arange(24.0), "a"), 1)
    b = add(store, hourly(np.arange(24.0) * 10, "b"), 2)
    reader = store.build_static_reader("PT1H")
    assert isinstance(reader, StaticReader)
    assert reader.grid() == {"time_series_type": "SingleTimeSeries",
                             "initial_timestamp": "2024-01-01T00:00:00+00:00",
                             "resolution": "PT1H", "length": 24, "time_reference": "utc"}
    assert reader.groups() == [{"dtype": "f64", "element_type": "f64", "element_shape": [],
                                "ids": [a, b]}]
    assert store.static_read(reader, at(5)) is None
    values = reader.group_values(0)
    assert values.dtype == np.float64
    np.testing.assert_array_equal(values, [5.0, 50.0])
    store.static_read(reader, at(6))
    # An array handed out earlier keeps its contents.
    np.testing.assert_array_equal(values, [5.0, 50.0])
    np.testing.assert_array_equal(reader.group_values(0), [6.0, 60.0])
    stamps = reader.timestamps()
    assert len(stamps) == 24 and stamps[3] == at(3) and stamps[3].tzinfo == UTC
    assert repr(reader) == ("StaticReader(SingleTimeSeries, initial_timestamp=2024-01-01 00:00:00 "
                            "UTC, resolution=PT1H, length=24, groups=1, columns=2)")


def test_a_reader_never_filled_raises_naming_zero_bytes(store):
    add(store, hourly(np.arange(4.0)))
    reader = store.build_static_reader("PT1H")
    with pytest.raises(InvalidParameterError, match=r"^TypedArray: 0 bytes does not match shape "
                                                    r"\[1\] dtype f64 \(8 expected\)$"):
        reader.group_values(0)
    with pytest.raises(InvalidParameterError, match="^group index 1 out of range$"):
        reader.group_values(1)
    with pytest.raises((OverflowError, TypeError)):
        reader.group_values(-1)


def test_different_grids_need_a_window(two_grids):
    store, early, late = two_grids
    with pytest.raises(InvalidParameterError, match="requires a uniform grid; series 'late'"):
        store.build_static_reader("PT1H")
    reader = store.build_static_reader("PT1H", window_start=at(3))
    assert reader.grid()["initial_timestamp"] == "2024-01-01T03:00:00+00:00"
    assert reader.grid()["length"] == 7
    assert reader.groups()[0]["ids"] == [early, late]
    store.static_read(reader, at(4))
    np.testing.assert_array_equal(reader.group_values(0), [4.0, 101.0])
    short = store.build_static_reader("PT1H", window_start=at(3), window_length=2)
    assert short.grid()["length"] == 2
    with pytest.raises(InvalidParameterError, match=r"\(index 2\) is past the grid extent \(2\)"):
        store.static_read(short, at(5))


@pytest.mark.parametrize("kwargs, error, fragment", [
    ({}, InvalidParameterError,
     "^build_static_reader requires a resolution filter for SingleTimeSeries"),
    ({"resolution": "PT1H", "window_length": 24}, InvalidParameterError,
     "^build_static_reader_over: a reader window needs a start"),
    ({"resolution": "PT1H", "interval": "PT1H"}, TypeError, "interval"),
    ({"time_series_type": "NonSequentialTimeSeries", "resolution": "PT1H"}, InvalidParameterError,
     "takes no resolution filter for NonSequentialTimeSeries"),
    ({"time_series_type": "Deterministic", "resolution": "PT1H"}, InvalidParameterError,
     r"^build_static_reader handles the static types .*; got Deterministic$"),
    ({"resolution": "PT1H", "window_length": -1}, OverflowError, None),
    ({"resolution": "PT1H", "window_start": "2024-01-01"}, InvalidParameterError,
     "expected a datetime"),
    ({"resolution": "P1Q"}, InvalidParameterError, None),
])
def test_build_refusals(two_grids, kwargs, error, fragment):
    store, _, _ = two_grids
    with pytest.raises(error, match=fragment):
        store.build_static_reader(**kwargs)


def test_filter_keywords_narrow_the_columns(two_grids):
    store, early, _ = two_grids
    reader = store.build_static_reader("PT1H", name="early")
    assert reader.groups()[0]["ids"] == [early]
    reader = store.build_static_reader(resolution="PT1H", owner_id=2, zoneless=False)
    assert reader.grid()["initial_timestamp"] == "2024-01-01T03:00:00+00:00"


def test_non_sequential_reader_reads_its_stored_instants(store):
    stamps = [START, at(2), at(7)]
    a = add(store, NonSequentialTimeSeries(stamps, np.array([1.0, 2.0, 3.0]), "a"))
    reader = store.build_static_reader(time_series_type="NonSequentialTimeSeries")
    assert reader.grid() == {"time_series_type": "NonSequentialTimeSeries",
                             "initial_timestamp": "2024-01-01T00:00:00+00:00",
                             "resolution": None, "length": 3, "time_reference": "utc"}
    assert reader.timestamps() == stamps
    store.static_read(reader, at(7))
    np.testing.assert_array_equal(reader.group_values(0), [3.0])
    with pytest.raises(InvalidParameterError, match="only the 3 stored instants are readable"):
        store.static_read(reader, at(1))
    assert reader.groups()[0]["ids"] == [a]


def test_persistent_reader_and_a_failed_read_clearing_every_group(store):
    x = add(store, PersistentTimeSeries([at(1), at(5)], np.array([10.0, 11.0]), "x"), 1)
    y = add(store, PersistentTimeSeries([at(3)], np.array([20], dtype=np.int32), "y"), 2)
    reader = store.build_static_reader(time_series_type="PersistentTimeSeries")
    assert reader.grid() == {"time_series_type": "PersistentTimeSeries",
                             "initial_timestamp": "2024-01-01T01:00:00+00:00",
                             "resolution": None, "length": 3, "time_reference": "utc"}
    assert [g["ids"] for g in reader.groups()] == [[x], [y]]
    assert repr(reader).startswith("StaticReader(PersistentTimeSeries, initial_timestamp="
                                   "2024-01-01 01:00:00 UTC, resolution=None, length=3")
    store.static_read(reader, at(5))
    np.testing.assert_array_equal(reader.group_values(0), [11.0])
    assert reader.group_values(1).dtype == np.int32
    np.testing.assert_array_equal(reader.group_values(1), [20])
    with pytest.raises(InvalidParameterError,
                       match=f"before the first breakpoint .* of PersistentTimeSeries "
                             f"association {y},"):
        store.static_read(reader, at(2))
    for index in (0, 1):
        with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes"):
            reader.group_values(index)


def test_function_element_types_read_as_f64_groups(store):
    data = np.arange(8.0).reshape(4, 2)
    ident = add(store, SingleTimeSeries(START, "PT1H", data, "cost",
                                        element_type="linear_function"))
    reader = store.build_static_reader("PT1H")
    assert reader.groups() == [{"dtype": "f64", "element_type": "linear_function",
                                "element_shape": [2], "ids": [ident]}]
    store.static_read(reader, at(2))
    got = reader.group_values(0)
    assert got.dtype == np.float64 and got.shape == (1, 2)
    np.testing.assert_array_equal(got, [[4.0, 5.0]])


def test_static_read_checks_the_spelling_before_the_closed_check(store):
    add(store, hourly(np.arange(4.0), time_reference="Europe/Berlin"))
    reader = store.build_static_reader("PT1H")
    assert reader.grid()["time_reference"] == "Europe/Berlin"
    naive = dt.datetime(2024, 1, 1, 1)
    with pytest.raises(InvalidParameterError, match="this reader's timeline"):
        store.static_read(reader, naive)
    store.close()
    with pytest.raises(InvalidParameterError, match="this reader's timeline"):
        store.static_read(reader, naive)
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        store.static_read(reader, at(1))


def test_static_read_argument_refusals(store):
    add(store, hourly(np.arange(4.0)))
    reader = store.build_static_reader("PT1H")
    with pytest.raises(TypeError, match="reader"):
        store.static_read(store, at(1))
    with pytest.raises(InvalidParameterError, match="expected a datetime"):
        store.static_read(reader, "2024-01-01T01:00:00Z")
    # Off the grid, then the next grid point.
    with pytest.raises(InvalidParameterError):
        store.static_read(reader, at(1) + dt.timedelta(minutes=30))
    store.static_read(reader, at(2))
    np.testing.assert_array_equal(reader.group_values(0), [2.0])


def test_readers_have_no_constructor_and_stay_on_their_thread(store):
    add(store, hourly(np.arange(4.0)))
    reader = store.build_static_reader("PT1H")
    with pytest.raises(TypeError):
        StaticReader()
    errors = []

    def use():
        try:
            reader.grid()
        except BaseException as e:  # noqa: BLE001 - recorded for the assertion below
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and "unsendable" in str(errors[0])


def test_a_reader_outlives_its_store(store):
    add(store, hourly(np.arange(4.0)))
    reader = store.build_static_reader("PT1H")
    store.static_read(reader, at(3))
    store.close()
    np.testing.assert_array_equal(reader.group_values(0), [3.0])


def test_reads_inside_a_transaction_see_pending_arrays(store):
    stored = add(store, hourly(np.arange(4.0), "stored"), 1)
    with store.transaction():
        pending = add(store, hourly(50 + np.arange(4.0), "pending"), 2)
        reader = store.build_static_reader("PT1H")
        assert reader.groups()[0]["ids"] == [stored, pending]
        store.static_read(reader, at(3))
        np.testing.assert_array_equal(reader.group_values(0), [3.0, 53.0])
    store.static_read(reader, at(2))
    np.testing.assert_array_equal(reader.group_values(0), [2.0, 52.0])
