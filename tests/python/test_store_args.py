import datetime as dt
import warnings
import zoneinfo

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import OwnerCategory, TimeSeriesType

hooks = kestrava_testing
InvalidParameterError = kestrava.InvalidParameterError
NAMES = (
    "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
    "DeterministicSingleTimeSeries, Probabilistic, Scenarios"
)
METADATA_KEYS = [
    "owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id",
    "initial_timestamp", "length", "resolution", "horizon", "interval", "count", "percentiles",
    "element_type", "element_shape", "timestamps", "features", "units", "quantity_kind",
    "unit_system", "time_reference", "component_field", "application_data",
]


@pytest.mark.parametrize(
    "given, name, code",
    [
        (TimeSeriesType.PersistentTimeSeries, "PersistentTimeSeries", 6),
        ("PersistentTimeSeries", "PersistentTimeSeries", 6),
        (TimeSeriesType.Deterministic, "Deterministic", 2),
        (TimeSeriesType.DeterministicSingleTimeSeries, "DeterministicSingleTimeSeries", 3),
        ("Scenarios", "Scenarios", 5),
    ],
)
def test_requested_type(given, name, code):
    assert hooks.requested_type(given) == (name, code)


def test_requested_type_refusals():
    with pytest.raises(InvalidParameterError) as info:
        hooks.requested_type("persistenttimeseries")
    assert str(info.value) == (
        f"time_series_type 'persistenttimeseries' is not a time series type; expected one of {NAMES}"
    )
    assert TimeSeriesType.PersistentTimeSeries == 2
    for value in (2, True, None, OwnerCategory.Component):
        with pytest.raises(TypeError) as info:
            hooks.requested_type(value)
        assert str(info.value) == f"time_series_type must be a TimeSeriesType or one of its names ({NAMES})"


@pytest.mark.parametrize(
    "catalog, default_memory, mode",
    [(None, False, "Attached"), (None, True, "Memory"), ("memory", False, "Memory"), ("attached", True, "Attached")],
)
def test_parse_catalog(catalog, default_memory, mode):
    assert hooks.parse_catalog(catalog, default_memory) == mode


@pytest.mark.parametrize("text", ["Memory", " memory", "disk", ""])
def test_parse_catalog_refusals(text):
    with pytest.raises(InvalidParameterError) as info:
        hooks.parse_catalog(text)
    assert str(info.value) == f"unknown catalog '{text}', expected 'attached' or 'memory'"


@pytest.mark.parametrize(
    "kwargs, features, exact",
    [
        ({"features_exact": True}, {}, True),
        ({"features_exact": True, "features": None}, {}, True),
        ({"features": {}}, {}, False),
        ({}, None, False),
        ({"features": {"b": 1, "a": True}}, {"a": True, "b": 1}, False),
        ({"features": {"a": 1.5}, "features_exact": True}, {"a": 1.5}, True),
    ],
)
def test_feature_conditions(kwargs, features, exact):
    f = hooks.list_filter(**kwargs)
    assert f["features"] == features and f["features_exact"] is exact
    if features is not None:
        assert list(f["features"]) == sorted(f["features"])


def test_every_keyword_reaches_the_filter():
    f = hooks.list_filter(
        owner_id=-3,
        owner_category=OwnerCategory.SupplementalAttribute,
        owner_type="Bus",
        time_series_type="Deterministic",
        name="load",
        name_glob="lo*",
        component_field="p",
        zoneless=False,
        resolution=dt.timedelta(minutes=15),
        interval="P1D",
        initial_timestamp=dt.datetime(2024, 1, 1, 2, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")),
        length=2**64 - 1,
    )
    assert f == {
        "owner_id": -3,
        "owner_category": "SupplementalAttribute",
        "owner_type": "Bus",
        "time_series_type": "Deterministic",
        "name": "load",
        "name_glob": "lo*",
        "component_field": "p",
        "zoneless": False,
        "resolution": "PT15M",
        "interval": "P1D",
        "initial_timestamp": "2024-01-01T01:00:00+00:00",
        "length": 2**64 - 1,
        "features": None,
        "features_exact": False,
    }
    # None counts as not given for every keyword but features_exact, which
    # must be a bool whenever it is passed.
    nones = {k: None for k in f if k != "features_exact"}
    assert all(v is None for k, v in hooks.list_filter(**nones).items() if k != "features_exact")
    with pytest.raises(TypeError, match="features_exact"):
        hooks.list_filter(features_exact=None)


def test_an_instant_filter_drops_the_spelling():
    utc = hooks.list_filter(initial_timestamp=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc))
    zoned = hooks.list_filter(initial_timestamp=dt.datetime(2023, 12, 31, 17, tzinfo=zoneinfo.ZoneInfo("America/Denver")))
    assert utc == zoned


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"owner_id": "1"}, TypeError, "owner_id"),
        ({"owner_id": 2**63}, OverflowError, "owner_id"),
        ({"owner_category": 0}, TypeError, "owner_category"),
        ({"length": -1}, OverflowError, "length"),
        ({"zoneless": 1}, TypeError, "zoneless"),
        ({"features_exact": 1}, TypeError, "features_exact"),
        ({"initial_timestamp": dt.date(2024, 1, 1)}, InvalidParameterError, "expected a datetime, got date"),
        ({"time_series_type": 2}, TypeError, "must be a TimeSeriesType"),
        ({"resolution": 3600}, TypeError, "period must be"),
        ({"interval": "1H"}, InvalidParameterError, "invalid parameter: "),
        ({"features": {"a": np.int64(1)}}, InvalidParameterError, "got int64"),
        ({"features": [("a", 1)], "features_exact": True}, TypeError, "dict"),
    ],
)
def test_keyword_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        hooks.list_filter(**kwargs)
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_the_first_failing_conversion_is_raised():
    with pytest.raises(TypeError, match="time_series_type"):
        hooks.list_filter(time_series_type=1, resolution=3600, features={"a": []})
    with pytest.raises(TypeError, match="period"):
        hooks.list_filter(resolution=3600, features={"a": []})


def test_metadata_dict_of_a_full_row():
    d = hooks.sample_metadata("full")
    assert list(d) == METADATA_KEYS
    assert d["owner_category"] == "SupplementalAttribute"
    assert d["id"] == 42 and d["length"] == 24 and d["element_shape"] == [2]
    assert d["initial_timestamp"] == "2024-03-01T12:00:00.250+00:00"
    assert (d["resolution"], d["horizon"], d["interval"], d["count"]) == ("PT1H", "P1D", "P1M", 3)
    assert d["percentiles"] == [0.1, 0.9]
    assert d["features"] == {"scenario": "high", "year": 2030}
    assert (d["unit_system"], d["time_reference"], d["element_type"]) == ("component_base", "-07:00", "tuple(2,f64)")
    assert d["application_data"] == ""
    assert len(d["data_hash"]) == 64 and d["data_hash"] == d["data_hash"].lower()


def test_metadata_dict_of_a_bare_row_has_every_key():
    d = hooks.sample_metadata("bare")
    assert list(d) == METADATA_KEYS
    assert d["time_series_type"] == "DeterministicSingleTimeSeries"
    assert d["features"] == {}
    optional = ["id", "initial_timestamp", "resolution", "horizon", "interval", "count", "percentiles",
                "timestamps", "units", "quantity_kind", "unit_system", "time_reference",
                "component_field", "application_data"]
    assert all(d[k] is None for k in optional)


def test_metadata_timestamps_follow_the_rows_spelling():
    d = hooks.sample_metadata("axis")
    assert d["timestamps"] == ["2024-01-01T00:00:00", "2024-01-02T06:00:00"]
    assert d["time_reference"] == "zoneless"


def resolve(dtype="f64", inferred=None, **kwargs):
    return hooks.resolve_descriptors(dtype, inferred, **kwargs)


def test_descriptors_default_to_what_was_inferred():
    assert resolve("i32", "zoneless") == {
        "application_data": None, "element_type": "i32", "units": None, "quantity_kind": None,
        "unit_system": None, "component_field": None, "time_reference": "zoneless",
    }
    assert resolve()["time_reference"] is None


def test_given_descriptors_replace_the_inferred_ones():
    d = resolve(
        "f64", "zoneless", application_data="", element_type="tuple(3,f64)", units="MW",
        quantity_kind="power", unit_system="natural_units", component_field="p", time_reference="utc",
    )
    assert d == {
        "application_data": "", "element_type": "tuple(3,f64)", "units": "MW", "quantity_kind": "power",
        "unit_system": "natural_units", "component_field": "p", "time_reference": "utc",
    }
    assert resolve(time_reference="+05:30")["time_reference"] == "+05:30"
    assert resolve(time_reference="America/Denver")["time_reference"] == "America/Denver"


def test_descriptor_refusals_run_in_order():
    with pytest.raises(InvalidParameterError) as info:
        resolve(unit_system="Natural_Units")
    assert str(info.value) == "invalid unit_system \"Natural_Units\"; expected 'natural_units' or 'component_base'"
    with pytest.raises(InvalidParameterError) as info:
        resolve(element_type="scalar", unit_system="bad", time_reference="no such")
    assert str(info.value).startswith("invalid parameter: unknown element_type")
    with pytest.raises(InvalidParameterError) as info:
        resolve(unit_system="bad", time_reference="no such")
    assert "unit_system" in str(info.value)
    with pytest.raises(InvalidParameterError) as info:
        resolve(time_reference="+25:00")
    assert not str(info.value).startswith("invalid parameter: ")
    with pytest.raises(TypeError, match="units"):
        resolve(units=3)


def test_an_unknown_zone_warns_but_resolves():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert resolve(time_reference="Mars/Olympus_Mons")["time_reference"] == "Mars/Olympus_Mons"
    assert [w.category for w in caught] == [UserWarning]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            resolve(time_reference="Mars/Olympus_Mons")
