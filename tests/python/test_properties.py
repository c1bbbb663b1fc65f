"""Property-based tests of the series constructors and the add/read round
trip: whatever the arguments, a constructor builds a series or raises an
error of the module's own or a standard one; a series a store accepts reads
back identical, in memory and on disk after reopening; a series it refuses
raises such an error and leaves the store as it was.

Example counts are kept small so the suite stays fast; CI runs it
derandomized (HYPOTHESIS_PROFILE=ci, set when CI is); HYPOTHESIS_PROFILE=long
searches further by hand."""
import datetime as dt
import os
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kestrava
import kestrava_testing
from kestrava import (Deterministic, NonSequentialTimeSeries, PersistentTimeSeries, Probabilistic,
                      Scenarios, SingleTimeSeries, Store)

from conftest import component

settings.register_profile("dev", max_examples=40, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", parent=settings.get_profile("dev"), derandomize=True,
                          print_blob=True)
# A long search by hand: HYPOTHESIS_PROFILE=long.
settings.register_profile("long", parent=settings.get_profile("dev"), max_examples=3000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "dev"))

# What a refusal may raise: the module's own errors and the standard ones an
# argument check gives. AttributeError, SystemError, UnicodeDecodeError and
# the like are faults.
ALLOWED = (kestrava.TimeSeriesError, TypeError, ValueError, OverflowError)

SUPPORTED = ["float64", "float32", "int64", "int32", "int16", "int8", "uint64", "uint32",
             "uint16", "uint8", "bool"]
dtypes = st.sampled_from(SUPPORTED + ["float16", "complex128", "datetime64[ms]"])

zones = st.sampled_from([dt.timezone.utc, None, dt.timezone(dt.timedelta(hours=5, minutes=30))])


@st.composite
def instants(draw, min_year=1, max_year=9999):
    t = draw(st.datetimes(min_value=dt.datetime(min_year, 1, 1),
                          max_value=dt.datetime(max_year, 12, 31, 23, 59, 59)))
    # Whole milliseconds mostly: a finer instant is one of the refusals.
    if draw(st.integers(0, 9)):
        t = t.replace(microsecond=t.microsecond // 1000 * 1000)
    return t.replace(tzinfo=draw(zones))


periods = st.one_of(
    st.sampled_from(["PT1H", "PT15M", "P1D", "P1M", "P1Y", "PT0.5S", "PT0S", "-PT1H", "P1W",
                     "nonsense", ""]),
    st.timedeltas(min_value=dt.timedelta(milliseconds=-5), max_value=dt.timedelta(days=400)),
)

names = st.text(max_size=12)


@st.composite
def arrays(draw, leading, min_rank=1):
    """An array whose first axes are `leading` (drawn where None)."""
    shape = tuple(draw(st.integers(0, 5)) if n is None else n for n in leading)
    shape += tuple(draw(st.lists(st.integers(1, 3), max_size=2)))
    dtype = draw(dtypes)
    if dtype == "datetime64[ms]":
        return np.zeros(shape, dtype=dtype)
    elements = None
    if dtype.startswith("float"):
        elements = st.floats(allow_nan=True, allow_infinity=True, width=int(dtype[5:]))
    return draw(hnp.arrays(np.dtype(dtype), shape, elements=elements))


@st.composite
def axis(draw):
    """Timestamps for an explicit axis: increasing mostly, sometimes not."""
    stamps = draw(st.lists(instants(), min_size=0, max_size=5, unique=True))
    return stamps if draw(st.integers(0, 4)) == 0 else sorted(
        stamps, key=lambda t: t.replace(tzinfo=None))


@st.composite
def series_args(draw):
    kind = draw(st.sampled_from(["single", "nonsequential", "persistent", "deterministic",
                                 "probabilistic", "scenarios"]))
    name = draw(names)
    if kind == "single":
        return SingleTimeSeries, (draw(instants()), draw(periods), draw(arrays([None])), name)
    if kind in ("nonsequential", "persistent"):
        stamps = draw(axis())
        data = draw(arrays([len(stamps) if draw(st.integers(0, 5)) else None]))
        cls = NonSequentialTimeSeries if kind == "nonsequential" else PersistentTimeSeries
        return cls, (stamps, data, name)
    count = draw(st.integers(0, 3))
    horizon_steps = draw(st.integers(1, 4))
    args = dict(initial_timestamp=draw(instants()), resolution="PT1H",
                horizon=draw(st.sampled_from([f"PT{horizon_steps}H", "P1D", "PT90M"])),
                interval=draw(st.sampled_from(["PT1H", "P1D", "PT0S"])), count=count, name=name)
    if kind == "deterministic":
        return Deterministic, dict(args, data=draw(arrays([horizon_steps, count])))
    if kind == "probabilistic":
        p = draw(st.lists(st.floats(0, 100), min_size=1, max_size=3))
        return Probabilistic, dict(args, percentiles=p,
                                   data=draw(arrays([len(p), horizon_steps, count])))
    return Scenarios, dict(args, data=draw(arrays([draw(st.integers(1, 2)), horizon_steps,
                                                      count])))


def build(cls, args):
    return cls(**args) if isinstance(args, dict) else cls(*args)


@given(series_args())
def test_a_constructor_builds_or_raises_an_allowed_error(case):
    cls, args = case
    try:
        series = build(cls, args)
    except ALLOWED:
        return
    assert type(series) is cls
    # What was built is equal to itself and shows itself.
    assert series == series
    assert repr(series)


@given(series_args(), st.sampled_from(["memory", "disk"]))
def test_an_added_series_reads_back_identical_or_is_refused_leaving_nothing(case, where):
    cls, args = case
    try:
        series = build(cls, args)
    except ALLOWED:
        return
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.h5")
        store = Store.create(in_memory=True) if where == "memory" else Store.create(path)
        with store:
            # A series already there: a refusal must leave it as it is.
            store.add_time_series(99, "Base", component(),
                                  SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H",
                                                   np.arange(3.0), "base"))
            before = kestrava_testing.row_data_hashes(store)
            try:
                id_ = store.add_time_series(1, "Gen", component(), series,
                                            features={"k": "v"})
            except ALLOWED:
                assert kestrava_testing.row_data_hashes(store) == before
                return
            assert store.read_by_id(id_) == series
        if where == "disk":
            with Store.open(path, read_only=True) as again:
                assert again.read_by_id(id_) == series


@given(st.binary(max_size=40), st.sampled_from(SUPPORTED))
def test_any_bytes_of_a_supported_dtype_round_trip_bit_for_bit(raw, dtype):
    itemsize = np.dtype(dtype).itemsize
    usable = raw[:len(raw) // itemsize * itemsize]
    data = np.frombuffer(usable, dtype=dtype).copy()
    if dtype == "bool":
        data = data.view(np.uint8).astype(bool)
    series = SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H", data, "raw")
    with Store.create(in_memory=True) as store:
        back = store.read_by_id(store.add_time_series(1, "Gen", component(), series))
    assert back.data.dtype == data.dtype
    assert back.data.tobytes() == data.tobytes()
