"""Reading series back: by id with a checked window and an owner guard, many
ids whole or clipped to a range, and arrays by content hash."""
import datetime as dt

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (Deterministic, InvalidParameterError, NonSequentialTimeSeries,
                      NotFoundError, OwnerMismatchError, SingleTimeSeries, Store, TimeSeriesError)

from conftest import SAMPLES, START, UTC, component, hourly

hooks = kestrava_testing
ATTRIBUTE = kestrava.OwnerCategory.SupplementalAttribute


@pytest.fixture
def filled(store):
    """The store with one series of each class for owner 1, and their ids."""
    ids = {kind: store.add_time_series(1, "Gen", component(), make(0))
           for kind, make in SAMPLES.items()}
    return store, ids


def test_read_by_id_equals_read_by_ids(filled):
    store, ids = filled
    for kind, id_ in ids.items():
        assert store.read_by_id(id_) == store.read_by_ids([id_])[0] == SAMPLES[kind](0)


def test_read_by_ids_keeps_order_and_repeats(filled):
    store, ids = filled
    single, det = ids["SingleTimeSeries"], ids["Deterministic"]
    got = store.read_by_ids((det, single, det))
    assert [type(s) for s in got] == [Deterministic, SingleTimeSeries, Deterministic]
    assert got[0] == got[2]
    assert store.read_by_ids([]) == []
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.read_by_ids([single, 999])


def test_windows(filled):
    store, ids = filled
    single = ids["SingleTimeSeries"]
    part = store.read_by_id(single, start_time=START + dt.timedelta(hours=5), len=3)
    assert part.initial_timestamp == START + dt.timedelta(hours=5)
    np.testing.assert_array_equal(part.data, [5.0, 6.0, 7.0])
    tail = store.read_by_id(single, start_time=START + dt.timedelta(hours=40))
    assert tail.length == 8
    forecast = store.read_by_id(ids["Deterministic"], start_time=START + dt.timedelta(hours=1),
                                count=1)
    assert forecast.count == 1
    assert forecast.initial_timestamp == START + dt.timedelta(hours=1)


@pytest.mark.parametrize(
    "kind, kwargs, fragment",
    [
        ("SingleTimeSeries", {"len": 0}, "requested 0 timesteps"),
        ("SingleTimeSeries", {"count": 1}, "count selects forecast windows"),
        ("Deterministic", {"len": 1}, "len selects timesteps"),
        ("SingleTimeSeries", {"start_time": START + dt.timedelta(minutes=30)}, ""),
        ("SingleTimeSeries", {"start_time": START + dt.timedelta(hours=48)}, "past the last"),
        ("SingleTimeSeries", {"start_time": START, "len": 49}, "past the end"),
        ("SingleTimeSeries", {"start_time": dt.datetime(2024, 1, 1)}, ""),
        ("PersistentTimeSeries", {"start_time": START}, ""),
    ],
)
def test_window_refusals(filled, kind, kwargs, fragment):
    store, ids = filled
    with pytest.raises(InvalidParameterError) as info:
        store.read_by_id(ids[kind], **kwargs)
    assert fragment in str(info.value)
    assert not getattr(info.value, "__notes__", None)


def test_owner_guard(filled):
    store, ids = filled
    id_ = ids["SingleTimeSeries"]
    assert store.read_by_id(id_, owner_id=1, owner_category=component()) == SAMPLES["SingleTimeSeries"](0)
    with pytest.raises(OwnerMismatchError) as info:
        store.read_by_id(id_, owner_id=1, owner_category=ATTRIBUTE)
    assert str(info.value) == (f"association {id_} belongs to owner 1 (Component), not to the "
                               "expected owner 1 (SupplementalAttribute)")
    with pytest.raises(OwnerMismatchError):
        store.read_by_id(id_, owner_id=2, owner_category=component())
    for kwargs in ({"owner_id": 1}, {"owner_category": component()}):
        with pytest.raises(InvalidParameterError) as info:
            store.read_by_id(id_, **kwargs)
        assert str(info.value) == "read_by_id requires both owner_id and owner_category, or neither"
    with pytest.raises(TypeError) as info:
        store.read_by_id(id_, owner_id=1, owner_category="Component")
    assert info.value.__notes__ == ["while processing 'owner_category'"]
    with pytest.raises(NotFoundError):
        store.read_by_id(999)


def test_owner_pair_is_checked_after_the_closed_check():
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.read_by_id(1, owner_id=1)


def test_read_by_ids_range_clips_each_series(filled):
    store, ids = filled
    single, det = ids["SingleTimeSeries"], ids["Deterministic"]
    lo, hi = START + dt.timedelta(hours=2), START + dt.timedelta(hours=4)
    s, f = store.read_by_ids_range([single, det], (lo, hi))
    # The range is half-open: the step that starts at its end is outside it.
    np.testing.assert_array_equal(s.data, [2.0, 3.0])
    assert (f.initial_timestamp, f.count) == (lo, 1)
    with pytest.raises(InvalidParameterError, match="^end < start$"):
        store.read_by_ids_range([single], (hi, lo))


@pytest.mark.parametrize(
    "time_range, error, fragment, note",
    [
        ((START, dt.datetime(2024, 1, 2)), InvalidParameterError, "spelled differently", False),
        ([START, START], TypeError, "", True),
        ((START, START, START), ValueError,
         "expected tuple of length 2, but got tuple of length 3", True),
        ((START, "x"), InvalidParameterError, "expected a datetime, got str", True),
    ],
)
def test_range_argument_refusals_come_before_the_closed_check(time_range, error, fragment, note):
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(error) as info:
        s.read_by_ids_range([1], time_range)
    assert fragment in str(info.value)
    assert getattr(info.value, "__notes__", []) == (["while processing 'time_range'"] if note else [])


def test_range_over_zoneless_and_instant_series_is_refused(store):
    naive = [dt.datetime(2024, 1, 1, h) for h in range(3)]
    zoneless = store.add_time_series(1, "Gen", component(),
                                     NonSequentialTimeSeries(naive, np.zeros(3), "wall"))
    aware = store.add_time_series(2, "Gen", component(), hourly(range(3)))
    with pytest.raises(InvalidParameterError) as info:
        store.read_by_ids_range([zoneless, aware], (dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)))
    assert str(info.value).startswith(
        "read_by_ids_range: the selection mixes zoneless series with series that record instants")
    got = store.read_by_ids_range([zoneless], (dt.datetime(2024, 1, 1, 1), dt.datetime(2024, 1, 2)))
    assert got[0].timestamps == naive[1:]


def test_get_array_by_hash(store):
    f32 = SingleTimeSeries(START, "PT1H", np.arange(5, dtype=np.float32), "x")
    id_ = store.add_time_series(1, "Gen", component(), f32)
    digest = hooks.row_data_hashes(store)[id_]
    array = store.get_array_by_hash(digest)
    assert array.dtype == np.float32 and array.shape == (5,)
    np.testing.assert_array_equal(store.get_array_by_hash(digest.upper()), array)
    array[0] = 99
    assert store.read_by_id(id_) == f32
    for bad in (digest[:63], digest + "0", "g" + digest[1:]):
        with pytest.raises(InvalidParameterError) as info:
            store.get_array_by_hash(bad)
        assert str(info.value) == "data_hash must be a 64-character hex string"
    with pytest.raises(NotFoundError):
        store.get_array_by_hash("ab" * 32)


def test_forecast_arrays_come_back_in_their_stored_shape(filled):
    store, ids = filled
    digest = hooks.row_data_hashes(store)[ids["Probabilistic"]]
    assert store.get_array_by_hash(digest).shape == SAMPLES["Probabilistic"](0).data.shape


def test_read_series_outlive_their_store(tmp_path):
    with Store.create(tmp_path / "s.h5") as s:
        id_ = s.add_time_series(1, "Gen", component(), hourly(range(4)))
        got = s.read_by_id(id_)
    assert got == hourly(range(4))
