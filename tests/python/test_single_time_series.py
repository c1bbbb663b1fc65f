"""SingleTimeSeries: the constructor, from_values, from_timestamps and the grid
it materialises."""
import datetime as dt
import inspect
import zoneinfo

import numpy as np
import pytest

from kestrava import InvalidParameterError, SingleTimeSeries

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
DENVER = zoneinfo.ZoneInfo("America/Denver")
DESCRIPTORS = ("application_data", "element_type", "units", "quantity_kind", "unit_system",
               "component_field", "time_reference")

DTYPES = [
    ("float64", "f64"), ("float32", "f32"), ("int64", "i64"), ("int32", "i32"), ("uint64", "u64"),
    ("bool", "bool"), ("int16", "i16"), ("int8", "i8"), ("uint32", "u32"), ("uint16", "u16"),
    ("uint8", "u8"),
]


# --- signatures ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "callable_, leading",
    [
        (SingleTimeSeries, ["initial_timestamp", "resolution", "data", "name"]),
        (SingleTimeSeries.from_values, ["initial_timestamp", "resolution", "values", "name"]),
        (SingleTimeSeries.from_timestamps, ["timestamps", "data", "name"]),
    ],
)
def test_signatures(callable_, leading):
    params = list(inspect.signature(callable_).parameters.values())
    assert [p.name for p in params] == leading + list(DESCRIPTORS)
    for p in params[: len(leading)]:
        assert p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
    for p in params[len(leading):]:
        assert p.kind is p.KEYWORD_ONLY and p.default is None


def test_class_docstring_is_the_constructor_signature():
    assert SingleTimeSeries.__text_signature__ == (
        "(initial_timestamp, resolution, data, name, *, application_data=None, element_type=None, "
        "units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)"
    )
    assert SingleTimeSeries.from_values.__text_signature__.startswith("($cls, initial_timestamp,")
    assert SingleTimeSeries.decoded_values.__text_signature__ == "($self)"


# --- constructor ---------------------------------------------------------------------------------


@pytest.mark.parametrize("numpy_name, element_type", DTYPES)
def test_constructor_takes_every_dtype(numpy_name, element_type):
    data = np.arange(6).reshape(3, 2).astype(numpy_name)
    s = SingleTimeSeries(START, "PT1H", data, "load")
    assert s.element_type == element_type
    assert s.length == 3 and len(s) == 3
    assert s.data.dtype == np.dtype(numpy_name)
    np.testing.assert_array_equal(s.data, data)
    assert "shape=[3, 2]" in repr(s)


def test_constructor_reads_foreign_byte_order_and_strided_arrays():
    big = np.array([1.5, -2.0, 3.25], dtype=">f8")
    assert SingleTimeSeries(START, "PT1H", big, "x") == SingleTimeSeries(START, "PT1H", big.astype("<f8"), "x")
    strided = np.arange(10.0)[::2]
    np.testing.assert_array_equal(SingleTimeSeries(START, "PT1H", strided, "x").data, strided)


def test_constructor_copies_the_array():
    data = np.zeros(3)
    s = SingleTimeSeries(START, "PT1H", data, "x")
    data[0] = 7.0
    assert s.data[0] == 0.0


def test_constructor_checks_nothing_the_store_checks():
    # Zero-dimensional data, a negative step and an element type that does not
    # fit the trailing axes all wait for the store.
    s = SingleTimeSeries(START, "-PT1H", np.float64(1.0), "x", element_type="tuple(3,f64)")
    assert (s.length, s.resolution, s.element_type) == (0, "-PT1H", "tuple(3,f64)")
    assert "length=0" in repr(s) and "shape=[]" in repr(s)
    assert SingleTimeSeries(START, "PT0S", np.zeros(24), "x").resolution == "PT0S"


def test_resolution_text_and_timedelta_agree():
    a = SingleTimeSeries(START, "PT1H", np.zeros(2), "x")
    b = SingleTimeSeries(START, dt.timedelta(hours=1), np.zeros(2), "x")
    assert a == b and b.resolution == "PT1H"


BAD_TIME = 5
BAD_NAME = 7
BAD_TEXT = 3.0


# Each case breaks two arguments; the one converted first decides the error.
@pytest.mark.parametrize(
    "args, kwargs, error, message, note",
    [
        ((BAD_TIME, BAD_TEXT, np.zeros(1), BAD_NAME), {}, InvalidParameterError,
         "expected a datetime, got int", "initial_timestamp"),
        ((START, "nonsense", np.zeros(1), BAD_NAME), {}, TypeError, "name", "name"),
        ((START, "nonsense", np.zeros(1), "x"), {"application_data": 1, "time_reference": 2},
         TypeError, "application_data", "application_data"),
        ((START, "nonsense", np.zeros(1), "x"), {"time_reference": 2}, TypeError, "time_reference",
         "time_reference"),
        ((START, "nonsense", np.zeros(1, dtype=complex), "x"), {}, InvalidParameterError,
         "invalid parameter: ", None),
        ((START, 60, np.zeros(1, dtype=complex), "x"), {}, TypeError,
         "period must be a datetime.timedelta or an ISO-8601 duration string", None),
        ((START, "PT1H", np.zeros(1, dtype=complex), "x"), {"unit_system": "bad"},
         InvalidParameterError,
         "unsupported numpy dtype 'complex128' (expected float64/float32/int64/int32/int16/int8/"
         "uint64/uint32/uint16/uint8/bool)", None),
        ((START, "PT1H", [1.0, 2.0], "x"), {"unit_system": "bad"}, TypeError,
         "SingleTimeSeries() argument 'data' must be a numpy array, not list", "data"),
        ((START, "PT1H", np.zeros(1), "x"), {"unit_system": "bad", "time_reference": "+99"},
         InvalidParameterError, "invalid unit_system", None),
    ],
)
def test_constructor_converts_in_order(args, kwargs, error, message, note):
    with pytest.raises(error) as info:
        SingleTimeSeries(*args, **kwargs)
    assert message in str(info.value)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize(
    "start, message",
    [
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=90))),
         "the timestamp's UTC offset is 90 seconds, which is not a whole number of minutes"),
        ("2024-01-01", "expected a datetime, got str"),
        (dt.date(2024, 1, 1), "expected a datetime, got date"),
    ],
)
def test_initial_timestamp_refusals(start, message):
    with pytest.raises(InvalidParameterError, match=message) as info:
        SingleTimeSeries(start, "PT1H", np.zeros(1), "x")
    assert info.value.__notes__ == ["while processing 'initial_timestamp'"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((START, "PT1H", np.zeros(1)), {}),
        ((START, "PT1H", np.zeros(1), "x", "extra"), {}),
        ((START, "PT1H", np.zeros(1), "x"), {"unit": "MW"}),
        ((START, "PT1H", np.zeros(1), "x"), {"initial_timestamp": START}),
    ],
)
def test_binding_errors_come_before_any_conversion(args, kwargs):
    with pytest.raises(TypeError) as info:
        SingleTimeSeries(*args, **kwargs)
    assert not getattr(info.value, "__notes__", None)


def test_arguments_by_keyword():
    s = SingleTimeSeries(name="x", data=np.zeros(2), resolution="P1D", initial_timestamp=START, units="MW")
    assert (s.name, s.units, s.length) == ("x", "MW", 2)


# --- the materialised grid -----------------------------------------------------------------------


def test_timestamps_of_a_fixed_grid():
    s = SingleTimeSeries(dt.datetime(2024, 3, 10, 6, tzinfo=UTC), "PT1H", np.zeros(3), "x",
                         time_reference="America/Denver")
    assert [t.hour for t in s.timestamps] == [23, 0, 1]
    assert [t.utcoffset() for t in s.timestamps] == [dt.timedelta(hours=-7)] * 3
    assert s.timestamps is not s.timestamps


def test_month_grid_counts_from_the_first_instant():
    s = SingleTimeSeries(dt.datetime(2024, 1, 31), "P1M", np.zeros(4), "x")
    assert s.timestamps == [dt.datetime(2024, 1, 31), dt.datetime(2024, 2, 29),
                            dt.datetime(2024, 3, 31), dt.datetime(2024, 4, 30)]


def test_grid_past_the_representable_range():
    s = SingleTimeSeries(dt.datetime(2024, 1, 1), "P100000Y", np.zeros(3), "x")
    with pytest.raises(InvalidParameterError, match=r"^timestamp at index 1 on the grid grid is out of range$"):
        s.timestamps
    # Within the engine's range but past what a datetime holds: Python's error.
    with pytest.raises(ValueError):
        SingleTimeSeries(dt.datetime(9999, 1, 1), "P1Y", np.zeros(2), "x").timestamps


def test_empty_series_has_no_timestamps():
    assert SingleTimeSeries(START, "PT1H", np.zeros(0), "x").timestamps == []


# --- from_values ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, element_type, shape",
    [
        ([[1.0, 2.0], [3.0, 4.0]], "tuple(2,f64)", (2, 2)),
        ([{"proportional": 1.0, "constant": 2.0}] * 3, "linear_function", (3, 2)),
        ([{"quadratic": 1, "proportional": 2, "constant": 3}], "quadratic_function", (1, 3)),
        ([[{"x": 0.0, "y": 1.0}, {"x": 1.0, "y": 2.0}], [{"x": 5.0, "y": 6.0}]], "piecewise_linear", None),
        ([{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}], "piecewise_step", None),
    ],
)
def test_from_values_encodes_and_decodes_back(values, element_type, shape):
    s = SingleTimeSeries.from_values(START, "PT1H", iter(values), "cost")
    assert s.element_type == element_type
    assert s.length == len(values) == len(s)
    assert s.data.dtype == np.float64 and s.data.shape[0] == len(values)
    if shape:
        assert s.data.shape == shape
    decoded = s.decoded_values()
    assert len(decoded) == len(values)
    if element_type == "piecewise_linear":
        assert decoded == values
    elif element_type == "piecewise_step":
        assert decoded == [{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}]


def test_from_values_carries_grid_and_descriptors():
    s = SingleTimeSeries.from_values(dt.datetime(2024, 1, 1, tzinfo=DENVER), dt.timedelta(minutes=15),
                                     [[1.0]], "x", units="MW", element_type="tuple(1,f64)")
    assert (s.resolution, s.time_reference, s.units, s.element_type) == (
        "PT15M", "America/Denver", "MW", "tuple(1,f64)")
    assert s == SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=DENVER), "PT15M", np.array([[1.0]]), "x",
                                 units="MW", element_type="tuple(1,f64)")


@pytest.mark.parametrize(
    "values, element_type, length, shape",
    [
        ([], "linear_function", 0, (0, 2)),
        ([[], []], "piecewise_linear", 2, None),
    ],
)
def test_from_values_with_a_declaration_for_empty_rows(values, element_type, length, shape):
    s = SingleTimeSeries.from_values(START, "PT1H", values, "x", element_type=element_type)
    assert (s.length, s.element_type) == (length, element_type)
    if shape:
        assert s.data.shape == shape


@pytest.mark.parametrize(
    "values, kwargs, message",
    [
        ([[1.0, 2.0]], {"element_type": "tuple(2,f32)"},
         'element_type "tuple(2,f32)" disagrees with the values, which are "tuple(2,f64)". Drop the '
         "declaration -- from_values derives it."),
        ([1.0, 2.0], {},
         "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), "
         "and row 0 is float."),
        ([], {}, "cannot infer an element_type from an empty `values`"),
        ([[], []], {}, "cannot tell what these values are: every row is empty"),
        ([[1.0, 2.0], [3.0]], {}, "invalid parameter: "),
        ([{"x": [0.0, 1.0], "y": [1.0, 2.0]}], {}, "invalid parameter: "),
    ],
)
def test_from_values_refusals(values, kwargs, message):
    with pytest.raises(InvalidParameterError) as info:
        SingleTimeSeries.from_values(START, "PT1H", values, "x", **kwargs)
    assert str(info.value).startswith(message)
    assert not getattr(info.value, "__notes__", None)


def test_from_values_iterates_before_judging_a_scalar_declaration():
    consumed = []

    def rows():
        consumed.append(True)
        yield [1.0]

    with pytest.raises(InvalidParameterError, match='element_type "f64" is a scalar'):
        SingleTimeSeries.from_values(START, "PT1H", rows(), "x", element_type="f64")
    assert consumed
    with pytest.raises(TypeError):
        SingleTimeSeries.from_values(START, "PT1H", 5, "x", element_type="f64")


@pytest.mark.parametrize(
    "args, kwargs, error, note",
    [
        ((BAD_TIME, 60, 5, BAD_NAME), {}, InvalidParameterError, "initial_timestamp"),
        ((START, 60, 5, BAD_NAME), {}, TypeError, "name"),
        ((START, 60, 5, "x"), {"units": 1}, TypeError, "units"),
        ((START, 60, 5, "x"), {}, TypeError, None),  # the resolution, as a plain object
        ((START, "PT1H", 5, "x"), {"element_type": "bogus"}, InvalidParameterError, None),
        ((START, "PT1H", 5, "x"), {}, TypeError, None),  # values not iterable
    ],
)
def test_from_values_converts_in_order(args, kwargs, error, note):
    with pytest.raises(error) as info:
        SingleTimeSeries.from_values(*args, **kwargs)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    if error is TypeError and note is None and args[1] == 60:
        assert str(info.value) == "period must be a datetime.timedelta or an ISO-8601 duration string"


# --- from_timestamps -----------------------------------------------------------------------------


def hourly_across_fall_back(n=6):
    first = dt.datetime(2024, 11, 3, 5, tzinfo=UTC)
    return [(first + dt.timedelta(hours=i)).astimezone(DENVER) for i in range(n)]


def month_starts(*months):
    return [dt.datetime(2024, m, 1, tzinfo=UTC) for m in months]


@pytest.mark.parametrize(
    "timestamps, resolution, reference",
    [
        (hourly_across_fall_back(), "PT1H", "America/Denver"),
        (month_starts(1, 2, 3), "P1M", "utc"),
        # Two instants always give the fixed span, even a month apart.
        (month_starts(1, 2), "P31D", "utc"),
        ([dt.datetime(2024, 1, 31), dt.datetime(2024, 2, 29), dt.datetime(2024, 3, 31)], "P1M", "zoneless"),
        ([dt.datetime(2023, 1, 1, tzinfo=UTC), dt.datetime(2024, 1, 1, tzinfo=UTC),
          dt.datetime(2025, 1, 1, tzinfo=UTC)], "P1Y", "utc"),
        (tuple(dt.datetime(2024, 1, 1, 0, 0, 0, 250000 * i, tzinfo=UTC) for i in range(3)), "PT0.25S", "utc"),
    ],
)
def test_from_timestamps_infers_the_grid(timestamps, resolution, reference):
    n = len(timestamps)
    s = SingleTimeSeries.from_timestamps(timestamps, np.arange(float(n)), "x")
    assert (s.resolution, s.time_reference, s.length, s.element_type) == (resolution, reference, n, "f64")
    assert s.timestamps == list(timestamps)
    assert s.initial_timestamp == timestamps[0]


def test_from_timestamps_descriptors_override_the_spelling():
    s = SingleTimeSeries.from_timestamps(hourly_across_fall_back(), np.zeros(6), "x",
                                         time_reference="utc", units="MW")
    assert (s.time_reference, s.units) == ("utc", "MW")
    assert s.initial_timestamp.tzinfo is UTC


def test_from_timestamps_refuses_local_midnights_across_a_change():
    midnights = [dt.datetime(2024, 11, d, tzinfo=DENVER) for d in range(1, 6)]
    with pytest.raises(InvalidParameterError) as info:
        SingleTimeSeries.from_timestamps(midnights, np.zeros(5), "x")
    assert str(info.value) == (
        "timestamps are not on a regular grid: index 3 is 2024-11-04 07:00:00 UTC, but a grid stepping "
        "from index 0 (2024-11-01 06:00:00 UTC) by PT86400S lands on 2024-11-04 06:00:00 UTC. These "
        "instants need an explicit timeline -- store them as a NonSequentialTimeSeries (or, if each "
        "value holds until the next, a PersistentTimeSeries)."
    )


@pytest.mark.parametrize(
    "timestamps, rows, message",
    [
        ([START, dt.datetime(2024, 1, 2)], 2,
         "timestamps disagree about how they are spelled: element 0 is utc but element 1 is zoneless; "
         "one series records one spelling"),
        ([START, START.astimezone(DENVER), START], 3,
         "timestamps disagree about how they are spelled: element 0 is utc but element 1 is "
         "America/Denver; one series records one spelling"),
        (month_starts(1, 2, 3), 4,
         "SingleTimeSeries::from_timestamps: 3 timestamps for 4 value(s); the vector must have one "
         "entry per time step"),
        ([], 0,
         "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. "
         "Construct with an explicit resolution instead."),
        ([START], 1, "cannot infer a resolution from 1 timestamp(s)"),
        (month_starts(2, 1), 2,
         "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not after "
         "index 0 (2024-02-01 00:00:00 UTC)"),
        # Only indexes 0 and 1 are checked for increase; the rest is the grid's business.
        (month_starts(1, 2, 1), 3, "timestamps are not on a regular grid: index 2 is 2024-01-01 00:00:00 UTC"),
        ([START, START + dt.timedelta(milliseconds=2), START + dt.timedelta(microseconds=4100)], 3,
         "timestamps are not on a regular grid: index 2 is 2024-01-01 00:00:00.004100 UTC, but a grid "
         "stepping from index 0 (2024-01-01 00:00:00 UTC) by PT0.002S lands on 2024-01-01 00:00:00.004 UTC."),
    ],
)
def test_from_timestamps_refusals(timestamps, rows, message):
    with pytest.raises(InvalidParameterError) as info:
        SingleTimeSeries.from_timestamps(timestamps, np.zeros(rows), "x")
    assert str(info.value).startswith(message)
    assert not getattr(info.value, "__notes__", None)


def test_from_timestamps_count_is_checked_against_the_first_axis():
    with pytest.raises(InvalidParameterError, match="2 timestamps for 0 value"):
        SingleTimeSeries.from_timestamps(month_starts(1, 2), np.float64(1.0), "x")
    s = SingleTimeSeries.from_timestamps(month_starts(1, 2, 3), np.zeros((3, 4)), "x")
    assert s.data.shape == (3, 4)


@pytest.mark.parametrize(
    "timestamps, name, kwargs, error, note",
    [
        ("2024-01-01", 5, {}, TypeError, "timestamps"),
        (iter(month_starts(1, 2)), 5, {}, TypeError, "timestamps"),
        ([START, "2024-01-02"], 5, {}, InvalidParameterError, "timestamps"),
        (month_starts(1, 2), 5, {}, TypeError, "name"),
        (month_starts(1, 2), "x", {"component_field": 5}, TypeError, "component_field"),
        # Spellings are compared before the array is looked at.
        ([START, dt.datetime(2024, 1, 2)], "x", {}, InvalidParameterError, None),
    ],
)
def test_from_timestamps_converts_in_order(timestamps, name, kwargs, error, note):
    with pytest.raises(error) as info:
        SingleTimeSeries.from_timestamps(timestamps, [1.0, 2.0], name, **kwargs)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_from_timestamps_copies_the_array():
    data = np.zeros(2)
    s = SingleTimeSeries.from_timestamps(month_starts(1, 2), data, "x")
    data[0] = 1.0
    assert s.data[0] == 0.0
