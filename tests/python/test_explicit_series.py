"""NonSequentialTimeSeries and PersistentTimeSeries: construction on explicit
instants, from_values, and the step-function lookups of PersistentTimeSeries."""
import datetime as dt
import inspect
import zoneinfo

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import InvalidParameterError, NonSequentialTimeSeries, PersistentTimeSeries

UTC = dt.timezone.utc
PLUS_ONE = dt.timezone(dt.timedelta(hours=1))
DENVER = zoneinfo.ZoneInfo("America/Denver")
DESCRIPTORS = ("application_data", "element_type", "units", "quantity_kind", "unit_system",
               "component_field", "time_reference")
CLASSES = [NonSequentialTimeSeries, PersistentTimeSeries]
hooks = kestrava_testing


def at(hour, minute=0, *, day=1, tz=UTC, micro=0):
    return dt.datetime(2024, 1, day, hour, minute, 0, micro, tzinfo=tz)


# 00:00, 06:00 and 12:00 UTC on 1 January 2024.
BREAKPOINTS = [at(0), at(6), at(12)]


def step_function(data=None, stamps=BREAKPOINTS, **kw):
    if data is None:
        data = np.array([1.0, 2.0, 3.0])
    return PersistentTimeSeries(stamps, data, "price", **kw)


# --- signatures ----------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("method, leading", [(None, ["timestamps", "data", "name"]),
                                             ("from_values", ["timestamps", "values", "name"])])
def test_signatures(cls, method, leading):
    callable_ = cls if method is None else getattr(cls, method)
    params = list(inspect.signature(callable_).parameters.values())
    assert [p.name for p in params] == leading + list(DESCRIPTORS)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params[:3])
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params[3:])


def test_class_docstrings_open_with_the_constructor_signature():
    tail = ("(timestamps, data, name, *, application_data=None, element_type=None, units=None, "
            "quantity_kind=None, unit_system=None, component_field=None, time_reference=None)")
    assert NonSequentialTimeSeries.__text_signature__ == tail
    assert PersistentTimeSeries.__text_signature__ == tail
    assert NonSequentialTimeSeries.__doc__ in (None, "")
    assert "breakpoint" in PersistentTimeSeries.__doc__
    for name in ("index_at", "breakpoint_at", "value_at"):
        assert getattr(PersistentTimeSeries, name).__text_signature__ == "($self, at)"
        assert not hasattr(NonSequentialTimeSeries, name)


# --- construction --------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_keeps_instants_values_and_spelling(cls):
    stamps = [dt.datetime(2024, 3, 10, h, tzinfo=DENVER) for h in (0, 1, 5)]
    data = np.arange(6, dtype=np.int16).reshape(3, 2)
    s = cls(stamps, data, "load", units="MW")
    assert type(s) is cls
    assert (s.length, len(s), s.name, s.units) == (3, 3, "load", "MW")
    assert s.time_reference == "America/Denver"
    assert s.timestamps == stamps
    assert [t.tzinfo for t in s.timestamps] == [DENVER] * 3
    assert s.element_type == "i16"
    np.testing.assert_array_equal(s.data, data)
    assert s.data.dtype == np.int16


def test_naive_instants_with_a_declared_reference_keep_their_wall_clocks():
    naive = [dt.datetime(2024, 1, 1, h) for h in (0, 3)]
    s = NonSequentialTimeSeries(naive, np.zeros(2), "x", time_reference="utc")
    assert s.time_reference == "utc"
    assert s.timestamps == [dt.datetime(2024, 1, 1, h, tzinfo=UTC) for h in (0, 3)]
    zoneless = NonSequentialTimeSeries(naive, np.zeros(2), "x")
    assert zoneless.time_reference == "zoneless"
    assert zoneless.timestamps == naive


@pytest.mark.parametrize("data", [np.zeros(0), np.zeros((0, 3)), np.array(1.5)])
def test_empty_series(data):
    s = NonSequentialTimeSeries([], data, "empty")
    assert (s.length, s.timestamps, s.time_reference) == (0, [], None)
    assert repr(s).endswith("time_reference=unspecified)")
    assert NonSequentialTimeSeries([], data, "e", time_reference="utc").time_reference == "utc"


def test_repr():
    s = step_function(np.zeros((3, 2)))
    assert repr(s) == 'PersistentTimeSeries(name="price", length=3, shape=[3, 2], time_reference=utc)'
    n = NonSequentialTimeSeries([dt.datetime(2024, 1, 1)], np.zeros(1), 'a"b')
    assert repr(n) == 'NonSequentialTimeSeries(name="a\\"b", length=1, shape=[1], time_reference=zoneless)'


COUNT = "timestamp count {} does not match data length {}"
ORDER = "timestamps must be strictly increasing"
SPELLING = ("timestamps disagree about how they are spelled: element 0 is {} but element {} is {}; "
            "one series records one spelling")


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "stamps, data, message",
    [
        (BREAKPOINTS, np.zeros(4), COUNT.format(3, 4)),
        (BREAKPOINTS, np.array(0.0), COUNT.format(3, 0)),
        ([at(0), at(6), at(6)], np.zeros(3), ORDER),
        ([at(6), at(0), at(12)], np.zeros(3), ORDER),
        # The count is checked before the order.
        ([at(0), at(0), at(6)], np.zeros(4), COUNT.format(3, 4)),
        # The same instant spelled twice is refused for its spelling, not its order.
        ([at(9), at(10, tz=PLUS_ONE)], np.zeros(2), SPELLING.format("utc", 1, "+01:00")),
        ([at(0), at(1), dt.datetime(2024, 1, 1, 2)], np.zeros(3), SPELLING.format("utc", 2, "zoneless")),
    ],
)
def test_constructor_refusals(cls, stamps, data, message):
    with pytest.raises(InvalidParameterError) as info:
        cls(stamps, data, "x")
    assert str(info.value) == message


def test_the_array_is_converted_before_the_spellings_are_compared():
    with pytest.raises(InvalidParameterError, match="unsupported numpy dtype 'float16'"):
        NonSequentialTimeSeries([at(9), at(10, tz=PLUS_ONE)], np.zeros(2, np.float16), "x")


@pytest.mark.parametrize(
    "args, kw, error, argument",
    [
        (("2024-01-01", np.zeros(10), "x"), {}, TypeError, "timestamps"),
        (({at(0)}, np.zeros(1), "x"), {}, TypeError, "timestamps"),
        (([at(0), 5], np.zeros(2), "x"), {}, InvalidParameterError, "timestamps"),
        (([at(0)], np.zeros(1), 7), {}, TypeError, "name"),
        (([at(0)], np.zeros(1), "x"), {"units": 1}, TypeError, "units"),
        # The name is converted before the data is looked at.
        (([at(0)], "not an array", 7), {}, TypeError, "name"),
    ],
)
def test_argument_conversion_failures_are_noted(args, kw, error, argument):
    with pytest.raises(error) as info:
        PersistentTimeSeries(*args, **kw)
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_data_that_is_no_array_is_a_type_error_naming_data():
    with pytest.raises(TypeError) as info:
        NonSequentialTimeSeries([at(0)], [1.0], "x")
    assert str(info.value) == (
        "NonSequentialTimeSeries() argument 'data' must be a numpy array, not list")
    assert info.value.__notes__ == ["while processing 'data'"]


# --- from_values ---------------------------------------------------------------------------------


PAIRS = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


@pytest.mark.parametrize("cls", CLASSES)
def test_from_values_returns_its_own_class(cls):
    s = cls.from_values(BREAKPOINTS, PAIRS, "pairs", units="MW")
    assert type(s) is cls
    assert (s.element_type, s.length, s.units, s.time_reference) == ("tuple(2,f64)", 3, "MW", "utc")
    np.testing.assert_array_equal(s.data, np.array(PAIRS))
    assert s.decoded_values() == PAIRS


def test_from_values_of_both_classes_hold_equal_fields_but_never_compare_equal():
    curves = [{"proportional": float(i), "constant": 1.0} for i in range(3)]
    n = NonSequentialTimeSeries.from_values(BREAKPOINTS, curves, "c")
    p = PersistentTimeSeries.from_values(BREAKPOINTS, curves, "c")
    assert n.decoded_values() == p.decoded_values() == curves
    assert n.timestamps == p.timestamps and n.element_type == p.element_type == "linear_function"
    assert n != p and not (n == p)
    assert hooks.series_copy(p) == p


@pytest.mark.parametrize(
    "stamps, values, kw, message",
    [
        # The spelling is checked before the values are looked at.
        ([at(9), at(10, tz=PLUS_ONE)], [1.0, 2.0], {}, SPELLING.format("utc", 1, "+01:00")),
        (BREAKPOINTS, [1.0, 2.0, 3.0], {}, "row 0 is float"),
        (BREAKPOINTS, PAIRS[:2], {}, COUNT.format(3, 2)),
        ([at(6), at(0), at(12)], PAIRS, {}, ORDER),
        (BREAKPOINTS, PAIRS, {"element_type": "tuple(2,f32)"}, 'disagrees with the values, which are "tuple(2,f64)"'),
        (BREAKPOINTS, [[1.0, 2.0], [1.0], [1.0, 2.0]], {}, "invalid parameter: "),
    ],
)
def test_from_values_refusals(stamps, values, kw, message):
    with pytest.raises(InvalidParameterError) as info:
        PersistentTimeSeries.from_values(stamps, values, "x", **kw)
    assert message in str(info.value)
    if message.startswith("invalid parameter"):
        assert str(info.value).startswith(message)


def test_from_values_with_no_entries_needs_a_declaration():
    s = NonSequentialTimeSeries.from_values([], [], "e", element_type="linear_function")
    assert (s.length, s.data.shape, s.time_reference) == (0, (0, 2), None)


# --- step-function lookups -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "when, index",
    [
        (at(0), 0),
        (at(5, 59), 0),
        (at(5, 59, micro=999999), 0),
        (at(6), 1),
        (at(7, tz=PLUS_ONE), 1),  # 06:00 UTC spelled at another offset
        (at(11, 59), 1),
        (at(12), 2),
        (at(0, day=20), 2),
        (dt.datetime(9999, 12, 31, tzinfo=UTC), 2),
    ],
)
def test_lookups_at_between_and_after_breakpoints(when, index):
    s = step_function()
    assert s.index_at(when) == index and type(s.index_at(when)) is int
    assert s.index_at(at=when) == index
    assert s.breakpoint_at(when) == BREAKPOINTS[index]
    value = s.value_at(when)
    assert value == index + 1.0 and type(value) is np.float64


def test_breakpoint_at_a_breakpoint_is_that_instant_spelled_as_the_series():
    stamps = [dt.datetime(2024, 1, 1, h, tzinfo=DENVER) for h in (0, 6)]
    s = step_function(np.zeros(2), stamps)
    found = s.breakpoint_at(dt.datetime(2024, 1, 1, 14, tzinfo=UTC))  # 07:00 in Denver
    assert found == stamps[1] and found.tzinfo is DENVER
    assert s.breakpoint_at(stamps[0]) == stamps[0]


def test_zoneless_series_take_naive_wall_clocks():
    naive = [dt.datetime(2024, 1, 1, h) for h in (0, 6)]
    s = step_function(np.array([10, 20], dtype=np.int32), naive)
    assert s.index_at(dt.datetime(2024, 1, 1, 7)) == 1
    found = s.breakpoint_at(dt.datetime(2024, 1, 1, 7))
    assert found == naive[1] and found.tzinfo is None
    value = s.value_at(dt.datetime(2024, 1, 1, 3))
    assert value == 10 and type(value) is np.int32


def test_value_at_of_element_axes_is_a_fresh_array():
    data = np.arange(6.0).reshape(3, 2)
    s = step_function(data)
    value = s.value_at(at(7))
    assert isinstance(value, np.ndarray) and value.shape == (2,)
    np.testing.assert_array_equal(value, [2.0, 3.0])
    value[:] = -1.0
    np.testing.assert_array_equal(s.data, data)
    np.testing.assert_array_equal(s.value_at(at(7)), [2.0, 3.0])


NO_ZONE = ("the query bounds carry no zone, but this series records instants (time_reference {}); "
           "a wall clock does not name one, and the store will not guess a zone for it")
ZONELESS = ("the query bounds name an instant, but this series is zoneless (time_reference "
            '"zoneless"); its timestamps are wall clocks, so there is no defined mapping from an '
            "instant onto them")
BEFORE = ("PersistentTimeSeries 'price' has no value at {}: it is before the first breakpoint "
          "{}, where a step function is undefined")
NO_BREAKPOINTS = "PersistentTimeSeries 'price' has no breakpoints, so it has no value at {}"


@pytest.mark.parametrize(
    "stamps, when, message",
    [
        (BREAKPOINTS, dt.datetime(2023, 12, 31, 23, tzinfo=UTC),
         BEFORE.format("2023-12-31 23:00:00 UTC", "2024-01-01 00:00:00 UTC")),
        (BREAKPOINTS, at(0) - dt.timedelta(microseconds=1),
         BEFORE.format("2023-12-31 23:59:59.999999 UTC", "2024-01-01 00:00:00 UTC")),
        ([at(6, micro=500000)], at(6),
         BEFORE.format("2024-01-01 06:00:00 UTC", "2024-01-01 06:00:00.500 UTC")),
        ([dt.datetime(2024, 1, 1, 6)], dt.datetime(2024, 1, 1, 5),
         BEFORE.format("2024-01-01 05:00:00 UTC", "2024-01-01 06:00:00 UTC")),
        ([], at(6), NO_BREAKPOINTS.format("2024-01-01 06:00:00 UTC")),
        # The zone check comes first, also on an empty series.
        ([], dt.datetime(2024, 1, 1), NO_ZONE.format("unspecified")),
        (BREAKPOINTS, dt.datetime(2024, 1, 1, 7), NO_ZONE.format('"utc"')),
        ([at(0, tz=DENVER)], dt.datetime(2024, 1, 1, 7), NO_ZONE.format('"America/Denver"')),
        ([dt.datetime(2024, 1, 1)], at(7), ZONELESS),
    ],
)
@pytest.mark.parametrize("method", ["index_at", "breakpoint_at", "value_at"])
def test_lookup_refusals(stamps, when, message, method):
    s = step_function(np.zeros(len(stamps)), stamps)
    with pytest.raises(InvalidParameterError) as info:
        getattr(s, method)(when)
    assert str(info.value) == message


def test_a_series_without_a_time_reference_takes_only_aware_instants():
    s = hooks.without_time_reference(step_function())
    assert s.time_reference is None
    assert s.index_at(at(7)) == 1
    assert s.breakpoint_at(at(7)) == at(6)
    with pytest.raises(InvalidParameterError, match=r"\(time_reference unspecified\)"):
        s.index_at(dt.datetime(2024, 1, 1, 7))


@pytest.mark.parametrize("when, error", [("2024-01-01T06:00", InvalidParameterError),
                                         (None, InvalidParameterError)])
def test_lookup_argument_must_be_a_datetime(when, error):
    with pytest.raises(error, match="expected a datetime") as info:
        step_function().value_at(when)
    assert info.value.__notes__ == ["while processing 'at'"]
    with pytest.raises(TypeError):
        step_function().index_at()
