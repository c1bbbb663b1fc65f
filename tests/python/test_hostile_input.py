"""Series arguments a hostile caller might pass: data that is no array, an
array of more dimensions than a store can hold, a grid that runs past the
years a store records. Each is refused where it is first seen, with the
error of the module's own or the standard one naming the argument."""
import datetime as dt

import numpy as np
import pytest

import kestrava_testing
from kestrava import (Deterministic, InvalidParameterError, NonSequentialTimeSeries,
                      PersistentTimeSeries, Probabilistic, Scenarios, SingleTimeSeries)

from conftest import DAY_AHEAD, START, component, stamps

UTC = dt.timezone.utc

BUILDERS = {
    "SingleTimeSeries": lambda data: SingleTimeSeries(START, "PT1H", data, "x"),
    "SingleTimeSeries.from_timestamps": lambda data: SingleTimeSeries.from_timestamps(
        stamps(2), data, "x"),
    "NonSequentialTimeSeries": lambda data: NonSequentialTimeSeries(stamps(2), data, "x"),
    "PersistentTimeSeries": lambda data: PersistentTimeSeries(stamps(2), data, "x"),
    "Deterministic": lambda data: Deterministic(**DAY_AHEAD, data=data, name="x"),
    "Probabilistic": lambda data: Probabilistic(**DAY_AHEAD, percentiles=[50.0], data=data,
                                                name="x"),
    "Scenarios": lambda data: Scenarios(**DAY_AHEAD, data=data, name="x"),
}

NOT_ARRAYS = {"list": [1.0, 2.0], "None": None, "str": "12", "bytes": b"12", "float": 1.5}


@pytest.mark.parametrize("builder", list(BUILDERS))
@pytest.mark.parametrize("kind", list(NOT_ARRAYS))
def test_data_that_is_no_array_is_a_type_error_naming_data(builder, kind):
    with pytest.raises(TypeError) as info:
        BUILDERS[builder](NOT_ARRAYS[kind])
    assert "argument 'data' must be a numpy array, not " in str(info.value)
    assert info.value.__notes__ == ["while processing 'data'"]


def test_decode_element_values_names_data_too():
    import kestrava
    with pytest.raises(TypeError, match="argument 'data' must be a numpy array, not list"):
        kestrava.decode_element_values([1, 2], "f64")


# HDF5 holds 32 dimensions and a packed dataset adds one: 31 is the most.
@pytest.mark.parametrize("builder", list(BUILDERS))
@pytest.mark.parametrize("rank", [32, 33, 64])
def test_arrays_of_too_many_dimensions_are_refused_by_the_constructor(builder, rank):
    leading = {"Probabilistic": (1, 24, 3), "Scenarios": (1, 24, 3), "Deterministic": (24, 3)}
    first = leading.get(builder, (2,))
    data = np.zeros(first + (1,) * (rank - len(first)))
    with pytest.raises(InvalidParameterError) as info:
        BUILDERS[builder](data)
    assert (f"an array of {rank} dimensions is more than a store can hold: at most 31"
            in str(info.value))


@pytest.mark.parametrize("where", ["memory", "disk"])
def test_an_array_of_31_dimensions_round_trips(tmp_path, where):
    from kestrava import Store
    s = Store.create(in_memory=True) if where == "memory" else Store.create(tmp_path / "s.h5")
    with s:
        for n in (1, 3):
            series = SingleTimeSeries(START, "PT1H", np.arange(n * 2.0).reshape((n,) + (1,) * 29 + (2,)),
                                      f"x{n}")
            assert s.read_by_id(s.add_time_series(1, "G", component(), series)) == series


LAST_HOUR = dt.datetime(9999, 12, 31, 23, tzinfo=UTC)
YEAR_RANGE = "is outside years 0000-9999, which the catalog cannot record"


def test_a_grid_past_9999_12_31_is_refused_at_the_add_and_stores_nothing(store):
    late = SingleTimeSeries(LAST_HOUR, "PT1H", np.zeros(2), "late")
    with pytest.raises(InvalidParameterError) as info:
        store.add_time_series(1, "G", component(), late)
    assert str(info.value) == (
        f"SingleTimeSeries last timestamp +10000-01-01 00:00:00 UTC {YEAR_RANGE}")
    assert kestrava_testing.row_data_hashes(store) == {}
    # Ending on the last hour is fine, and reads back with its timestamps.
    fits = SingleTimeSeries(LAST_HOUR - dt.timedelta(hours=1), "PT1H", np.zeros(2), "fits")
    back = store.read_by_id(store.add_time_series(1, "G", component(), fits))
    assert back.timestamps[-1] == LAST_HOUR


def test_a_forecast_whose_last_window_ends_past_9999_is_refused_at_the_add(store):
    late = Deterministic(LAST_HOUR - dt.timedelta(hours=23), "PT1H", "P1D", "PT1H", 2,
                         np.zeros((24, 2)), "late")
    with pytest.raises(InvalidParameterError, match=f"Deterministic last timestamp .* {YEAR_RANGE}"):
        store.add_time_series(1, "G", component(), late)
    assert kestrava_testing.row_data_hashes(store) == {}
