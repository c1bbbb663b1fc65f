"""The forecast reader: entries and shared slots over stored forecasts and
derived views, windows read at issue times, the timeline it reports, and the
refusals of building, filling and reading it."""
import datetime as dt

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (Deterministic, ForecastReader, InvalidParameterError, NotFoundError,
                      Scenarios, SingleTimeSeries, TimeSeriesError)

from conftest import START, UTC, component, hourly

hooks = kestrava_testing


def at(hours):
    return START + dt.timedelta(hours=hours)


def add(store, series, owner_id=1):
    return store.add_time_series(owner_id, "Gen", component(), series)


def dense(name="fc", count=3):
    """Windows of 24 h every 12 h; window w holds 1000 w + step."""
    data = np.array([[1000.0 * w + step for w in range(count)] for step in range(24)])
    return Deterministic(START, "PT1H", "PT24H", "PT12H", count, data, name)


def derive(store):
    before = set(hooks.row_data_hashes(store))
    store.transform_single_time_series("PT24H", "PT12H")
    return sorted(set(hooks.row_data_hashes(store)) - before)


def test_views_of_one_array_share_a_slot(store):
    stored = add(store, dense(), owner_id=3)
    add(store, hourly(np.arange(48.0)), owner_id=2)
    add(store, hourly(np.arange(48.0)), owner_id=1)
    view2, view1 = derive(store)
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    assert isinstance(reader, ForecastReader)
    assert reader.entries() == [view1, view2, stored]
    assert reader.num_slots() == 2
    assert [reader.entry_slot(i) for i in range(3)] == [0, 0, 1]
    assert reader.timeline() == {
        "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H", "interval": "PT12H",
        "count": 3, "time_series_type": "Deterministic", "time_reference": "utc"}
    assert reader.timestamps() == [at(0), at(12), at(24)]
    assert repr(reader) == (
        "ForecastReader(time_series_type=Deterministic, initial_timestamp=2024-01-01 00:00:00 "
        "UTC, resolution=PT1H, interval=PT12H, count=3, entries=3)")

    assert store.forecast_read(reader, at(12)) is None
    first = reader.entry_values(0)
    assert first.dtype == np.float64 and first.shape == (24,)
    np.testing.assert_array_equal(first, np.arange(12.0, 36.0))
    np.testing.assert_array_equal(reader.entry_values(1), first)
    np.testing.assert_array_equal(reader.entry_values(2), 1000.0 + np.arange(24.0))
    store.forecast_read(reader, at(24))
    # An array handed out earlier keeps its contents.
    np.testing.assert_array_equal(first, np.arange(12.0, 36.0))
    np.testing.assert_array_equal(reader.entry_values(0), np.arange(24.0, 48.0))


def test_a_view_keeps_its_source_element_axis_and_dtype(store):
    data = np.arange(96, dtype=np.int32).reshape(48, 2)
    add(store, SingleTimeSeries(START, "PT1H", data, "pair"))
    (view,) = derive(store)
    windows = np.stack([data[12 * w:12 * w + 24] for w in range(3)], axis=1)
    assert store.read_by_id(view) == Deterministic(START, "PT1H", "PT24H", "PT12H", 3, windows,
                                                   "pair")
    reader = store.build_forecast_reader("DeterministicSingleTimeSeries", "PT1H")
    store.forecast_read(reader, at(12))
    got = reader.entry_values(0)
    assert got.dtype == np.int32 and got.shape == (24, 2)
    np.testing.assert_array_equal(got, data[12:36])


def test_a_reader_never_filled_raises_naming_zero_bytes(store):
    add(store, dense())
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    with pytest.raises(InvalidParameterError, match=r"^TypedArray: 0 bytes does not match shape "
                                                    r"\[24\] dtype f64 \(192 expected\)$"):
        reader.entry_values(0)
    with pytest.raises(InvalidParameterError, match="^entry index 1 out of range$"):
        reader.entry_values(1)
    with pytest.raises(InvalidParameterError, match="^entry index 1 out of range$"):
        reader.entry_slot(index=1)
    with pytest.raises((OverflowError, TypeError)):
        reader.entry_values(-1)
    # A refused fill leaves every window unreadable again.
    store.forecast_read(reader, at(0))
    with pytest.raises(InvalidParameterError, match="past the forecast window extent"):
        store.forecast_read(reader, at(36))
    with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes"):
        reader.entry_values(0)


def test_scenario_windows_keep_their_leading_axis(store):
    data = np.arange(2 * 24 * 3, dtype=np.float32).reshape(2, 24, 3)
    add(store, Scenarios(START, "PT1H", "PT24H", "PT12H", 3, data, "sc"))
    reader = store.build_forecast_reader(kestrava.TimeSeriesType.Scenarios, "PT1H")
    store.forecast_read(reader, at(24))
    got = reader.entry_values(0)
    assert got.dtype == np.float32 and got.shape == (2, 24)
    np.testing.assert_array_equal(got, data[:, :, 2])


def test_a_removed_array_is_not_found(store):
    id_ = add(store, dense())
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    store.forecast_read(reader, at(0))
    store.remove_by_ids([id_])
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.forecast_read(reader, at(12))
    with pytest.raises(NotFoundError):
        store.forecast_read(reader, at(0))


def test_a_view_over_a_removed_source_is_not_found(store):
    source = add(store, hourly(np.arange(48.0)))
    (view,) = derive(store)
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    store.forecast_read(reader, at(12))
    assert store.remove_by_ids([view, source]) == 2
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.forecast_read(reader, at(24))
    with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes"):
        reader.entry_values(0)


def test_build_refusals(store):
    add(store, hourly(np.arange(48.0)))
    with pytest.raises(TypeError):
        store.build_forecast_reader(None, "PT1H")
    with pytest.raises(TypeError):
        store.build_forecast_reader("Deterministic", None)
    with pytest.raises(InvalidParameterError, match=r"^build_forecast_reader handles forecast "
                       r"types \(Deterministic/DeterministicSingleTimeSeries/Probabilistic/"
                       r"Scenarios\); got SingleTimeSeries$"):
        store.build_forecast_reader("SingleTimeSeries", "PT1H")
    with pytest.raises(InvalidParameterError,
                       match="^build_forecast_reader: no forecasts match the filter$"):
        store.build_forecast_reader("Deterministic", "PT1H")
    with pytest.raises(TypeError):
        store.build_forecast_reader("Deterministic", "PT1H", interval="PT1H")


def test_zoneless_and_aware_forecasts_need_separate_readers(store):
    add(store, dense(), owner_id=1)
    naive = dense("naive")
    add(store, Deterministic(dt.datetime(2024, 1, 1), "PT1H", "PT24H", "PT12H", 3,
                             naive.data, "naive"), owner_id=2)
    with pytest.raises(InvalidParameterError) as info:
        store.build_forecast_reader("Deterministic", "PT1H")
    assert str(info.value) == (
        "ForecastReader requires one spelling for its timestamp axis, and the matched series "
        "disagree: 'naive' (owner 2) is zoneless while 'fc' (owner 1) records instants. Narrow "
        "the filter with ListFilter::zoneless.")
    reader = store.build_forecast_reader("Deterministic", "PT1H", zoneless=True)
    assert reader.timestamps()[1] == dt.datetime(2024, 1, 1, 12)
    store.forecast_read(reader, dt.datetime(2024, 1, 1, 12))
    np.testing.assert_array_equal(reader.entry_values(0), 1000.0 + np.arange(24.0))
    with pytest.raises(InvalidParameterError, match="this reader's timeline"):
        store.forecast_read(reader, at(12))


def test_forecast_read_checks_reader_and_spelling_before_the_closed_check(store):
    add(store, dense())
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    static = None
    add(store, hourly(np.arange(4.0), name="x"), owner_id=9)
    with pytest.raises(TypeError, match="reader"):
        store.forecast_read(store, at(0))
    static = store.build_static_reader("PT1H", name="x")
    with pytest.raises(TypeError, match="reader"):
        store.forecast_read(static, at(0))
    naive = dt.datetime(2024, 1, 1)
    with pytest.raises(InvalidParameterError, match="this reader's timeline"):
        store.forecast_read(reader, naive)
    with pytest.raises(InvalidParameterError):
        store.forecast_read(reader, at(6))
    store.close()
    with pytest.raises(InvalidParameterError, match="this reader's timeline"):
        store.forecast_read(reader, naive)
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        store.forecast_read(reader, at(0))
    with pytest.raises(TypeError):
        ForecastReader()
