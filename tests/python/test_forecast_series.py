"""Deterministic, Probabilistic and Scenarios: construction, validation order,
from_values layouts and the forecast attributes; and every series class
through the copy the store makes of it."""
import datetime as dt
import inspect
import math

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (Deterministic, InvalidParameterError, NonSequentialTimeSeries,
                      PersistentTimeSeries, Probabilistic, Scenarios, SingleTimeSeries)

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
DESCRIPTORS = ("application_data", "element_type", "units", "quantity_kind", "unit_system",
               "component_field", "time_reference")
GRID = ["initial_timestamp", "resolution", "horizon", "interval", "count"]
hooks = kestrava_testing

# A day-ahead hourly forecast (H = 24) reissued every hour, two windows.
DAY = dict(initial_timestamp=START, resolution="PT1H", horizon="P1D", interval="PT1H", count=2)


def deterministic(data=None, **overrides):
    args = {**DAY, "data": np.zeros((24, 2)) if data is None else data, "name": "load", **overrides}
    return Deterministic(**args)


def probabilistic(percentiles=(10.0, 50.0, 90.0), data=None, **overrides):
    if data is None:
        data = np.zeros((len(percentiles), 24, 2))
    return Probabilistic(**{**DAY, "percentiles": percentiles, "data": data, "name": "p", **overrides})


def scenarios(data=None, **overrides):
    return Scenarios(**{**DAY, "data": np.zeros((5, 24, 2)) if data is None else data,
                        "name": "s", **overrides})


# --- signatures ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "callable_, own",
    [
        (Deterministic, ["data", "name"]),
        (Deterministic.from_values, ["values", "name"]),
        (Probabilistic, ["percentiles", "data", "name"]),
        (Probabilistic.from_values, ["percentiles", "values", "name"]),
        (Scenarios, ["data", "name"]),
        (Scenarios.from_values, ["scenario_count", "values", "name"]),
    ],
)
def test_signatures(callable_, own):
    params = list(inspect.signature(callable_).parameters.values())
    leading = GRID + own
    assert [p.name for p in params] == leading + list(DESCRIPTORS)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params[:len(leading)])
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params[len(leading):])


@pytest.mark.parametrize("cls", [Deterministic, Probabilistic, Scenarios])
def test_classes_are_final_and_take_their_signature_as_docstring(cls):
    assert cls.__text_signature__.startswith("(initial_timestamp, resolution, horizon, interval, count,")
    assert cls.__doc__ in (None, "")
    assert cls.from_values.__text_signature__.startswith("($cls, initial_timestamp, resolution,")
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


# --- Deterministic -------------------------------------------------------------------------------


def test_deterministic_attributes():
    data = np.arange(48, dtype=np.float32).reshape(24, 2)
    f = Deterministic(START, dt.timedelta(hours=1), "PT24H", "PT1H", 2, data, "load", units="MW")
    assert (f.resolution, f.horizon, f.interval, f.count, len(f)) == ("PT1H", "P1D", "PT1H", 2, 2)
    assert (f.initial_timestamp, f.time_reference, f.element_type, f.units) == (START, "utc", "f32", "MW")
    np.testing.assert_array_equal(f.data, data)
    assert repr(f) == ('Deterministic(name="load", initial_timestamp=2024-01-01 00:00:00 UTC, count=2, '
                       "horizon=P1D, interval=PT1H, resolution=PT1H, shape=[24, 2], time_reference=utc)")
    assert f == deterministic(data, resolution="PT1H", units="MW")


def test_a_naive_issue_time_makes_a_zoneless_forecast_unless_a_reference_is_given():
    naive = dt.datetime(2024, 1, 1)
    f = deterministic(initial_timestamp=naive)
    assert (f.time_reference, f.initial_timestamp) == ("zoneless", naive)
    g = deterministic(initial_timestamp=naive, time_reference="-07:00")
    assert g.time_reference == "-07:00"
    assert g.initial_timestamp == naive.replace(tzinfo=UTC)
    assert g.initial_timestamp.utcoffset() == dt.timedelta(hours=-7)


@pytest.mark.parametrize(
    "interval, count, shape",
    [("PT0S", 1, (24, 1)), ("PT0S", 0, (24, 0)), ("PT1H", 0, (24, 0)), (dt.timedelta(0), 1, (24, 1, 3))],
)
def test_deterministic_accepts_a_zero_interval_only_for_at_most_one_window(interval, count, shape):
    f = deterministic(np.zeros(shape), interval=interval, count=count)
    assert (f.count, len(f), f.data.shape) == (count, count, shape)


RES = "resolution must be strictly positive"
HOR = "horizon must be strictly positive"
INTERVAL = "interval must be strictly positive (zero is allowed only for a forecast with at most one window)"
ONE_AND_A_HALF_MS = dt.timedelta(microseconds=1500)


# Each row holds its own fault and the faults of the rows below it, so each
# message is shown to win over every later one.
@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"resolution": ONE_AND_A_HALF_MS, "horizon": "PT0S", "interval": "PT0S", "data": np.zeros(24)}, RES),
        ({"resolution": "PT0S"}, RES),
        ({"resolution": "-PT1H"}, RES),
        ({"horizon": "PT0S", "interval": "PT0S", "data": np.zeros(24)}, HOR),
        ({"horizon": ONE_AND_A_HALF_MS}, HOR),
        ({"interval": "PT0S", "horizon": "PT1H30M", "data": np.zeros(24)}, INTERVAL),
        ({"interval": ONE_AND_A_HALF_MS}, INTERVAL),
        ({"interval": "-P1M"}, INTERVAL),
        ({"horizon": "PT1H30M", "data": np.zeros(24)},
         "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"),
        ({"horizon": "P1M"}, "invalid parameter: cannot combine periods of different kinds: PT1H and P1M"),
        ({"data": np.zeros(24)}, "Deterministic: shape [24] must have at least 2 dims [H, count]"),
        ({"data": np.array(1.0)}, "Deterministic: shape [] must have at least 2 dims [H, count]"),
        ({"data": np.zeros((24, 4)), "count": 3}, "Deterministic: expected shape [24, 3], got [24, 4]"),
        ({"data": np.zeros((24, 2, 3)), "count": 3}, "Deterministic: expected shape [24, 3, 3], got [24, 2, 3]"),
    ],
)
def test_deterministic_refusals_in_order(overrides, message):
    with pytest.raises(InvalidParameterError) as info:
        deterministic(**overrides)
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "overrides, error, note",
    [
        ({"initial_timestamp": "2024-01-01", "count": -1}, InvalidParameterError, "initial_timestamp"),
        ({"count": -1, "name": 5}, OverflowError, "count"),
        ({"count": 2**64}, OverflowError, "count"),
        ({"count": 2.0}, TypeError, "count"),
        ({"name": 5, "units": 5}, TypeError, "name"),
        # The descriptor keywords are read before the periods.
        ({"time_reference": 5, "resolution": 3600}, TypeError, "time_reference"),
    ],
)
def test_forecast_extraction_failures_are_noted_in_order(overrides, error, note):
    for build in (deterministic, scenarios):
        with pytest.raises(error) as info:
            build(**overrides)
        assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        ({"resolution": 3600, "horizon": "nonsense"}, TypeError,
         "period must be a datetime.timedelta or an ISO-8601 duration string"),
        ({"horizon": "nonsense", "interval": 3600}, InvalidParameterError, "invalid parameter: "),
        ({"interval": None, "data": np.zeros(3, np.float16)}, TypeError, "period must be"),
        ({"data": np.zeros((24, 2), np.float16)}, InvalidParameterError, "unsupported numpy dtype 'float16'"),
    ],
)
def test_periods_then_data_are_converted_without_notes(overrides, error, message):
    with pytest.raises(error) as info:
        deterministic(**overrides)
    assert str(info.value).startswith(message)
    assert not hasattr(info.value, "__notes__")


def test_deterministic_from_values_lays_window_index_fastest():
    # H = 2 (two 12-hour steps in a day), three windows: entry i * count + j
    # is step i of window j.
    values = [[float(i), float(j)] for i in range(2) for j in range(3)]
    f = Deterministic.from_values(START, "PT12H", "P1D", "PT12H", 3, values, "pairs")
    assert (f.element_type, f.data.shape, f.count) == ("tuple(2,f64)", (2, 3, 2), 3)
    for i in range(2):
        for j in range(3):
            assert list(f.data[i, j]) == [i, j]
    assert f.decoded_values() == values


@pytest.mark.parametrize(
    "overrides, message",
    [
        # H comes from the division before any period is validated.
        ({"resolution": "PT0S"}, "invalid parameter: period must be strictly positive"),
        ({"horizon": "PT0S"}, "invalid parameter: PT0S is not a positive integer multiple of PT12H"),
        ({"horizon": "P1M"}, "invalid parameter: cannot combine periods of different kinds: PT12H and P1M"),
        ({"values": [[1.0]] * 5}, "invalid parameter: 5 decoded timesteps do not fill leading dims [2, 3] (6 expected)"),
        ({"interval": "PT0S"}, INTERVAL),
        ({"values": [1.0] * 6}, "from_values takes per-timestep composite values"),
    ],
)
def test_deterministic_from_values_refusals(overrides, message):
    args = dict(initial_timestamp=START, resolution="PT12H", horizon="P1D", interval="PT12H", count=3,
                values=[[1.0]] * 6, name="x")
    with pytest.raises(InvalidParameterError) as info:
        Deterministic.from_values(**{**args, **overrides})
    assert str(info.value).startswith(message)


# --- Probabilistic -------------------------------------------------------------------------------


def test_probabilistic_attributes():
    p = probabilistic(np.array([10.0, 50.0, 90.0]))
    assert p.percentiles == [10.0, 50.0, 90.0] and p.percentiles is not p.percentiles
    assert (p.count, len(p), p.data.shape) == (2, 2, (3, 24, 2))
    assert probabilistic((10, 50, 90)) == p
    assert probabilistic([10.0, 50.0, 95.0]) != p


NON_EMPTY = "Probabilistic: percentiles must be non-empty"
FINITE = "Probabilistic: percentiles must be finite"
INCREASING = "Probabilistic: percentiles must be strictly increasing"


@pytest.mark.parametrize(
    "percentiles, data_shape, overrides, message",
    [
        ([], (0, 24, 2), {"resolution": "PT0S"}, RES),
        ([], (0, 24, 2), {"horizon": "PT1H30M"}, NON_EMPTY),
        ([90.0, 10.0, math.nan], (3, 24, 2), {}, FINITE),
        ([10.0, math.inf], (2, 24, 2), {}, FINITE),
        ([50.0, 50.0], (2, 24), {"horizon": "PT1H30M"}, INCREASING),
        ([-0.0, 0.0], (2, 24, 2), {}, INCREASING),
        ([10.0], (1, 24), {"horizon": "PT1H30M"}, "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"),
        ([10.0], (24, 2), {}, "Probabilistic: shape [24, 2] must have at least 3 dims [P, H, count]"),
        ([10.0, 90.0], (3, 24, 2), {},
         "Probabilistic: expected shape [2, 24, 2] (percentiles=2, H=24, count=2), got [3, 24, 2]"),
    ],
)
def test_probabilistic_refusals_in_order(percentiles, data_shape, overrides, message):
    with pytest.raises(InvalidParameterError) as info:
        probabilistic(percentiles, np.zeros(data_shape), **overrides)
    assert str(info.value) == message


@pytest.mark.parametrize("percentiles", ["10,50", {10.0, 50.0}, 50.0, [10.0, "50"]])
def test_percentiles_must_be_a_sequence_of_numbers(percentiles):
    with pytest.raises(TypeError) as info:
        probabilistic(percentiles, np.zeros((2, 24, 2)), name=5)
    assert info.value.__notes__ == ["while processing 'percentiles'"]


def test_count_is_converted_before_the_percentiles():
    with pytest.raises(OverflowError) as info:
        probabilistic("bad", count=-1)
    assert info.value.__notes__ == ["while processing 'count'"]


@pytest.mark.parametrize(
    "percentiles, shown",
    [
        ([10.0, 50.0, 90.0], "[10.0, 50.0, 90.0]"),
        ([-2.5e-07, 0.0, 1e-05, 0.0001, 0.1 + 0.2], "[-2.5e-7, 0.0, 1e-5, 0.0001, 0.30000000000000004]"),
        ([123456789012345.6, 1e16, 1.5e17], "[123456789012345.6, 1e16, 1.5e17]"),
    ],
)
def test_probabilistic_repr(percentiles, shown):
    p = probabilistic(percentiles)
    assert repr(p) == (
        'Probabilistic(name="p", initial_timestamp=2024-01-01 00:00:00 UTC, count=2, horizon=P1D, '
        f"interval=PT1H, resolution=PT1H, percentiles={shown}, shape=[{len(percentiles)}, 24, 2], "
        "time_reference=utc)")


def test_probabilistic_from_values_puts_the_percentile_axis_first():
    # P = 2, H = 2, count = 3: entry (p * H + i) * count + j is percentile
    # p's window j at step i.
    values = [[float(p), float(i), float(j)] for p in range(2) for i in range(2) for j in range(3)]
    f = Probabilistic.from_values(START, "PT12H", "P1D", "PT12H", 3, [5.0, 95.0], values, "q")
    assert (f.data.shape, f.percentiles, f.element_type) == ((2, 2, 3, 3), [5.0, 95.0], "tuple(3,f64)")
    for p in range(2):
        for i in range(2):
            for j in range(3):
                assert list(f.data[p, i, j]) == [p, i, j]
    assert f.decoded_values() == values


@pytest.mark.parametrize(
    "percentiles, values, message",
    [
        # Encoding runs before validation, so an empty list meets the codec first.
        ([], [[1.0]] * 6, "invalid parameter: 6 decoded timesteps do not fill leading dims [0, 2, 3] (0 expected)"),
        ([50.0, 50.0], [[1.0]] * 12, INCREASING),
    ],
)
def test_probabilistic_from_values_refusals(percentiles, values, message):
    with pytest.raises(InvalidParameterError) as info:
        Probabilistic.from_values(START, "PT12H", "P1D", "PT12H", 3, percentiles, values, "q")
    assert str(info.value) == message


# --- Scenarios -----------------------------------------------------------------------------------


def test_scenarios_reads_its_count_from_the_first_axis():
    s = scenarios(np.zeros((5, 24, 2), dtype=np.uint8))
    assert (s.scenario_count, s.count, len(s), s.element_type) == (5, 2, 2, "u8")
    assert repr(s) == (
        'Scenarios(name="s", initial_timestamp=2024-01-01 00:00:00 UTC, count=2, horizon=P1D, '
        "interval=PT1H, resolution=PT1H, scenario_count=5, shape=[5, 24, 2], time_reference=utc)")
    assert scenarios(np.zeros((0, 24, 2))).scenario_count == 0


@pytest.mark.parametrize(
    "data, overrides, message",
    [
        # No axis to read the count from: refused before the periods are validated.
        (np.array(1.0), {"resolution": "PT0S"}, "Scenarios: data must have at least one axis"),
        (np.float64(1.0), {}, "Scenarios: data must have at least one axis"),
        (np.zeros(5), {"resolution": "PT0S"}, RES),
        (np.zeros(5), {"horizon": "PT1H30M"}, "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"),
        (np.zeros(5), {}, "Scenarios: expected shape [5, 24, 2] (scenario_count=5, H=24, count=2), got [5]"),
        (np.zeros((5, 24)), {}, "Scenarios: expected shape [5, 24, 2] (scenario_count=5, H=24, count=2), got [5, 24]"),
        (np.zeros((2, 24, 3, 4)), {},
         "Scenarios: expected shape [2, 24, 2, 4] (scenario_count=2, H=24, count=2), got [2, 24, 3, 4]"),
    ],
)
def test_scenarios_refusals(data, overrides, message):
    with pytest.raises(InvalidParameterError) as info:
        scenarios(data, **overrides)
    assert str(info.value) == message


def test_scenarios_from_values_puts_the_scenario_axis_first():
    values = [[float(s), float(i), 0.0] for s in range(2) for i in range(24)]
    f = Scenarios.from_values(START, "PT1H", "P1D", "PT1H", 1, 2, values, "sc")
    assert (f.data.shape, f.scenario_count, f.count) == ((2, 24, 1, 3), 2, 1)
    assert list(f.data[1, 0, 0]) == values[24] == [1.0, 0.0, 0.0]
    assert f.decoded_values() == values


@pytest.mark.parametrize(
    "scenario_count, error, message",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        ("2", TypeError, "must be int"),
        (3, InvalidParameterError, "invalid parameter: 48 decoded timesteps do not fill leading dims [3, 24, 1] (72 expected)"),
    ],
)
def test_scenarios_from_values_count_refusals(scenario_count, error, message):
    values = [[1.0]] * 48
    with pytest.raises(error) as info:
        Scenarios.from_values(START, "PT1H", "P1D", "PT1H", 1, scenario_count, values, "sc")
    assert message in str(info.value)
    if error is not InvalidParameterError:
        assert info.value.__notes__ == ["while processing 'scenario_count'"]


# --- the copy a store makes of any series --------------------------------------------------------


def all_series():
    stamps = [START, START + dt.timedelta(hours=3)]
    return [
        SingleTimeSeries(START, "PT1H", np.arange(3.0), "a", units="MW"),
        NonSequentialTimeSeries(stamps, np.arange(2, dtype=np.int8), "b"),
        PersistentTimeSeries(stamps, np.arange(2.0), "b"),
        deterministic(quantity_kind="power"),
        probabilistic(),
        scenarios(time_reference="zoneless"),
    ]


@pytest.mark.parametrize("series", all_series(), ids=lambda s: type(s).__name__)
def test_a_series_survives_the_copy_into_and_out_of_the_engine(series):
    copy = hooks.series_copy(series)
    assert type(copy) is type(series) and copy is not series
    assert copy == series and repr(copy) == repr(series)


@pytest.mark.parametrize("other", [None, 3, np.zeros(3), "SingleTimeSeries"])
def test_only_series_objects_are_taken_as_series(other):
    with pytest.raises(InvalidParameterError) as info:
        hooks.series_copy(other)
    assert str(info.value) == ("time_series must be SingleTimeSeries, NonSequentialTimeSeries, "
                               "PersistentTimeSeries, Deterministic, Probabilistic, or Scenarios")
