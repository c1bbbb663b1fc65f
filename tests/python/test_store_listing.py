"""Selecting association rows by the listing keywords, and the catalog
lookups by id and over the whole store."""
import datetime as dt
import inspect
import zoneinfo

import numpy as np
import pytest

import kestrava
from kestrava import (Deterministic, InvalidParameterError, NonSequentialTimeSeries,
                      NotFoundError, Probabilistic, SingleTimeSeries, Store, TimeSeriesError,
                      TimeSeriesType)

from conftest import DAY_AHEAD, SAMPLES, START, UTC, component, hourly
from helpers_catalog import add_view

ATTRIBUTE = kestrava.OwnerCategory.SupplementalAttribute
METADATA_KEYS = [
    "owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id",
    "initial_timestamp", "length", "resolution", "horizon", "interval", "count", "percentiles",
    "element_type", "element_shape", "timestamps", "features", "units", "quantity_kind",
    "unit_system", "time_reference", "component_field", "application_data",
]
KEYWORDS = ("$self, *, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, "
            "name=None, name_glob=None, component_field=None, zoneless=None, resolution=None, "
            "interval=None, initial_timestamp=None, length=None, features=None, "
            "features_exact=False")


@pytest.fixture
def disk(tmp_path):
    """A store on disk holding an hourly series (id 1) viewed by a
    DeterministicSingleTimeSeries row, a Deterministic forecast and a
    zoneless daily series of a supplemental attribute; and its path."""
    path = tmp_path / "s.h5"
    with Store.create(path, compression="none") as s:
        base = s.add_time_series(1, "Gen", component(), SAMPLES["SingleTimeSeries"](0))
        s.add_time_series(2, "Gen", component(), SAMPLES["Deterministic"](0))
        s.add_time_series(3, "Outage", ATTRIBUTE, SingleTimeSeries(
            dt.datetime(2024, 1, 1), "P1D", np.arange(3.0), "daily"))
    add_view(path, base, "load_view")
    s = Store.open(path)
    yield s, path
    s.close()


def names(rows):
    return sorted(r["name"] for r in rows)


def test_signatures():
    for method in ("list_metadata", "has_any_time_series", "list_names", "list_owner_types"):
        assert getattr(Store, method).__text_signature__ == f"({KEYWORDS})"
    assert Store.list_owner_ids.__text_signature__ == (
        "($self, owner_category, *, time_series_type=None, resolution=None)")
    assert Store.get_resolutions.__text_signature__ == "($self, time_series_type=None)"
    assert Store.get_forecast_parameters.__text_signature__ == (
        "($self, *, resolution=None, interval=None)")


def test_no_keyword_selects_every_row(store):
    assert store.list_metadata() == [] and store.has_any_time_series() is False
    for kind, make in SAMPLES.items():
        store.add_time_series(1, "Gen", component(), make(0))
    rows = store.list_metadata()
    assert len(rows) == 6 and all(list(r) == METADATA_KEYS for r in rows)
    assert all(r["timestamps"] is None for r in rows)
    assert store.has_any_time_series() is True


def test_deterministic_covers_its_views(disk):
    s, _ = disk
    for given in (TimeSeriesType.Deterministic, "Deterministic"):
        rows = s.list_metadata(time_series_type=given)
        assert sorted(r["time_series_type"] for r in rows) == [
            "Deterministic", "DeterministicSingleTimeSeries"]
    only_views = s.list_metadata(time_series_type="DeterministicSingleTimeSeries")
    assert names(only_views) == ["load_view"]
    with pytest.raises(InvalidParameterError, match="SingleTimeSeries, NonSequentialTimeSeries"):
        s.list_metadata(time_series_type="deterministic")
    with pytest.raises(TypeError, match="must be a TimeSeriesType"):
        s.list_metadata(time_series_type=3)


@pytest.mark.parametrize("resolution", ["PT60M", "PT1H", dt.timedelta(hours=1)])
def test_resolution_matches_by_canonical_text(disk, resolution):
    s, _ = disk
    assert names(s.list_metadata(resolution=resolution)) == ["forecast", "load", "load_view"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"owner_id": 3}, ["daily"]),
    ({"owner_category": ATTRIBUTE}, ["daily"]),
    ({"owner_type": "Gen"}, ["forecast", "load", "load_view"]),
    ({"owner_type": "gen"}, []),
    ({"name": "load"}, ["load"]),
    ({"name_glob": "load*"}, ["load", "load_view"]),
    ({"name_glob": "load*", "name": "load_view"}, ["load_view"]),
    ({"component_field": "max_active_power"}, ["load", "load_view"]),
    ({"zoneless": True}, ["daily"]),
    ({"zoneless": False}, ["forecast", "load", "load_view"]),
    ({"interval": "PT1H"}, ["forecast"]),
    ({"length": 3}, ["daily"]),
    ({"initial_timestamp": dt.datetime(2024, 1, 1)}, ["daily", "forecast", "load", "load_view"]),
    ({"initial_timestamp": dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))},
     ["daily", "forecast", "load", "load_view"]),
    ({"initial_timestamp": START + dt.timedelta(hours=1)}, []),
])
def test_keywords_narrow_the_selection(disk, kwargs, expected):
    s, _ = disk
    assert names(s.list_metadata(**kwargs)) == expected
    assert s.has_any_time_series(**kwargs) is bool(expected)
    assert s.list_names(**kwargs) == sorted(set(expected))


def test_feature_filters(store):
    ids = {}
    for name, features in [("int", {"k": 1}), ("float", {"k": 1.0}), ("bool", {"k": True}),
                           ("two", {"k": 1, "other": "x"}), ("none", None), ("zero", {"z": 0.0})]:
        ids[name] = store.add_time_series(1, "Gen", component(), hourly(np.arange(3.0), name),
                                          features=features)
    assert store.list_names(features={"k": 1}) == ["int", "two"]
    assert store.list_names(features={"k": 1.0}) == ["float"]
    assert store.list_names(features={"k": True}) == ["bool"]
    assert store.list_names(features={"k": 1}, features_exact=True) == ["int"]
    assert len(store.list_metadata(features={})) == 6
    assert store.list_names(features={}, features_exact=True) == ["none"]
    assert store.list_names(features_exact=True) == ["none"]
    assert store.has_any_time_series(features={"k": 1, "other": "x"}) is True
    assert store.has_any_time_series(features={"k": 2}) is False
    # -0.0 and NaN are never stored, so such a filter matches nothing
    # whichever way it is asked.
    for value in (-0.0, float("nan")):
        assert store.list_names(features={"z": value}) == []
        assert store.has_any_time_series(features={"z": value}) is False
    assert store.list_metadata(features={"k": 1.0})[0]["features"] == {"k": 1.0}


def test_names_and_owner_types_are_distinct_and_sorted(store):
    for owner, owner_type, name in [(1, "Load", "b"), (2, "Gen", "a"), (3, "Gen", "b")]:
        store.add_time_series(owner, owner_type, component(), hourly(np.arange(3.0) + owner, name))
    assert store.list_names() == ["a", "b"]
    assert store.list_owner_types() == ["Gen", "Load"]
    assert store.list_owner_types(name="b") == ["Gen", "Load"]
    assert store.list_names(owner_type="Nobody") == []


def test_zoneless_and_zoned_rows_render_their_own_way(store):
    store.add_time_series(1, "Gen", component(), SingleTimeSeries(
        dt.datetime(2024, 1, 1, 6), "PT1H", np.arange(2.0), "naive"))
    zone = zoneinfo.ZoneInfo("Europe/Berlin")
    store.add_time_series(1, "Gen", component(), SingleTimeSeries(
        dt.datetime(2024, 1, 1, 6, tzinfo=zone), "PT1H", np.arange(2.0), "berlin"))
    naive, = store.list_metadata(name="naive")
    assert (naive["initial_timestamp"], naive["time_reference"]) == ("2024-01-01T06:00:00", "zoneless")
    berlin, = store.list_metadata(name="berlin")
    assert berlin["initial_timestamp"] == "2024-01-01T05:00:00+00:00"
    assert berlin["time_reference"] == "Europe/Berlin"


def test_keyword_errors_come_before_the_closed_check():
    s = Store.create(in_memory=True)
    s.close()
    for method in (s.list_metadata, s.has_any_time_series, s.list_names, s.list_owner_types):
        with pytest.raises(TimeSeriesError, match="^store is closed$"):
            method()
        with pytest.raises(InvalidParameterError, match="nope"):
            method(time_series_type="nope")
        with pytest.raises(TypeError) as info:
            method(features_exact=None)
        assert "features_exact" in str(info.value) + " ".join(getattr(info.value, "__notes__", []))
        with pytest.raises(TypeError):
            method(owner_category="Component")


NOT_A_TYPE = {"time_series_type": "nope"}


@pytest.mark.parametrize("method, args, kwargs", [
    ("list_metadata", (), NOT_A_TYPE), ("has_any_time_series", (), NOT_A_TYPE),
    ("list_names", (), NOT_A_TYPE), ("list_owner_types", (), NOT_A_TYPE),
    ("remove_by_filter", (), NOT_A_TYPE),
    ("export_time_series_associations_openapi", (), NOT_A_TYPE),
    ("build_static_reader", ("PT1H",), NOT_A_TYPE),
    ("build_forecast_reader", ("nope", "PT1H"), {}),
])
def test_features_that_are_no_dict_are_refused_while_the_keywords_are_read(method, args, kwargs):
    s = Store.create(in_memory=True)
    # Read with the keywords, before any of them is converted: the type name
    # that names no type is never looked at.
    for features in ([("k", 1)], "k", 1):
        with pytest.raises(TypeError) as info:
            getattr(s, method)(*args, features=features, **kwargs)
        assert str(info.value) == (f"Store.{method}() argument 'features' must be dict, "
                                   f"not {type(features).__name__}")
        assert info.value.__notes__ == ["while processing 'features'"]


# Every method that takes the listing keywords, with the arguments it needs
# besides them.
LISTING_METHODS = [
    ("list_metadata", ()), ("has_any_time_series", ()), ("list_names", ()),
    ("list_owner_types", ()), ("remove_by_filter", ()),
    ("export_time_series_associations_openapi", ()),
    ("build_static_reader", ("PT1H",)), ("build_forecast_reader", ("Deterministic", "PT1H")),
]


@pytest.mark.parametrize("method, args", LISTING_METHODS)
@pytest.mark.parametrize("keyword, value, error, text", [
    # None stands for "not given" everywhere but here: only the two bools say
    # whether the match is exact.
    ("features_exact", None, TypeError, "Store.{}() argument 'features_exact' must be bool, not NoneType"),
    ("features_exact", 1, TypeError, "Store.{}() argument 'features_exact' must be bool, not int"),
    ("zoneless", "yes", TypeError, "Store.{}() argument 'zoneless' must be bool, not str"),
    ("owner_id", "1", TypeError, "Store.{}() argument 'owner_id' must be int, not str"),
    ("owner_category", "Component", TypeError,
     "Store.{}() argument 'owner_category' must be OwnerCategory, not str"),
    ("owner_type", 3, TypeError, "Store.{}() argument 'owner_type' must be str, not int"),
    ("length", -1, OverflowError, "can't convert negative int to unsigned"),
    ("initial_timestamp", 5, InvalidParameterError, "expected a datetime, got int"),
])
def test_every_method_reads_the_listing_keywords_alike(method, args, keyword, value, error, text):
    s = Store.create(in_memory=True)
    s.add_time_series(1, "Gen", component(), hourly(np.arange(3.0)))
    with pytest.raises(error) as info:
        getattr(s, method)(*args, **{keyword: value})
    assert str(info.value) == text.format(method)
    assert info.value.__notes__ == [f"while processing '{keyword}'"]
    assert s.list_names() == ["load"]


def test_get_metadata_by_id_carries_the_time_axis(store):
    axis = [START + dt.timedelta(hours=h) for h in (0, 1, 5)]
    nsts = store.add_time_series(1, "Gen", component(),
                                 NonSequentialTimeSeries(axis, np.arange(3.0), "events"))
    row = store.get_metadata_by_id(nsts)
    assert list(row) == METADATA_KEYS and row["id"] == nsts
    assert row["timestamps"] == ["2024-01-01T00:00:00+00:00", "2024-01-01T01:00:00+00:00",
                                 "2024-01-01T05:00:00+00:00"]
    assert store.list_metadata_by_ids([nsts])[0]["timestamps"] is None
    assert store.get_metadata_by_id(nsts + 100) is None
    assert store.association_exists(nsts) is True
    assert store.association_exists(nsts + 100) is False


def test_list_metadata_by_ids_keeps_the_callers_order(store):
    a = store.add_time_series(1, "Gen", component(), hourly(np.arange(3.0), "a"))
    b = store.add_time_series(1, "Gen", component(), hourly(np.arange(3.0), "b"))
    assert [r["name"] for r in store.list_metadata_by_ids([b, a, b])] == ["b", "a", "b"]
    assert store.list_metadata_by_ids(()) == []
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.list_metadata_by_ids([a, 999])
    with pytest.raises(TypeError):
        store.list_metadata_by_ids("12")


def test_owner_ids_resolutions_and_intervals(disk):
    s, _ = disk
    assert sorted(s.list_owner_ids(kestrava.OwnerCategory.Component)) == [1, 2]
    assert s.list_owner_ids(ATTRIBUTE) == [3]
    assert s.list_owner_ids(kestrava.OwnerCategory.Component,
                            time_series_type="DeterministicSingleTimeSeries") == [1]
    assert s.list_owner_ids(kestrava.OwnerCategory.Component, resolution="P1D") == []
    with pytest.raises(TypeError):
        s.list_owner_ids("Component")
    assert s.get_resolutions() == ["P1D", "PT1H"]
    assert s.get_resolutions(TimeSeriesType.Deterministic) == ["PT1H"]
    assert s.get_intervals() == ["PT0S", "PT1H"]
    assert s.get_intervals("DeterministicSingleTimeSeries") == ["PT0S"]


def test_resolutions_sort_by_text(store):
    for i, resolution in enumerate(["PT1H", "PT15M", "P1D"]):
        store.add_time_series(1, "Gen", component(), SingleTimeSeries(
            START, resolution, np.arange(2.0) + i, f"s{i}"))
    assert store.get_resolutions() == ["P1D", "PT15M", "PT1H"]
    assert store.get_intervals() == []


def test_forecast_parameters_take_the_first_type_present(store):
    none = {"horizon": None, "interval": None, "count": None, "resolution": None,
            "initial_timestamp": None}
    assert store.get_forecast_parameters() == none
    store.add_time_series(1, "Gen", component(), Probabilistic(
        initial_timestamp=START, resolution="PT1H", horizon="P1D", interval="PT12H", count=2,
        percentiles=[50.0], data=np.zeros((1, 24, 2)), name="p"))
    store.add_time_series(1, "Gen", component(), SAMPLES["Deterministic"](0))
    got = store.get_forecast_parameters()
    assert list(got) == list(none)
    assert got == {"horizon": "P1D", "interval": "PT1H", "count": 3, "resolution": "PT1H",
                   "initial_timestamp": "2024-01-01T00:00:00+00:00"}
    assert store.get_forecast_parameters(interval="PT12H")["count"] == 2
    assert store.get_forecast_parameters(resolution="P1D") == none


def test_compression(tmp_path):
    with Store.create(in_memory=True) as s:
        assert s.get_compression() == {"compression": "none", "level": 0, "shuffle": False}
    path = tmp_path / "c.h5"
    with Store.create(path, compression="deflate", compression_level=5, shuffle=True) as s:
        assert list(s.get_compression()) == ["compression", "level", "shuffle"]
        assert s.get_compression() == {"compression": "deflate", "level": 5, "shuffle": True}
    with Store.open(path, read_only=True) as s:
        assert s.get_compression() == {"compression": "deflate", "level": 5, "shuffle": True}


def test_lookups_convert_before_the_closed_check():
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.get_metadata_by_id(1)
    with pytest.raises(TypeError):
        s.get_metadata_by_id("1")
    with pytest.raises(InvalidParameterError):
        s.get_resolutions("nope")
    with pytest.raises(InvalidParameterError):
        s.get_forecast_parameters(interval="1H")
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.get_compression()


def test_a_removed_id_no_longer_resolves(store):
    kept = store.add_time_series(1, "Gen", component(), hourly(np.arange(3.0), "kept"))
    gone = store.add_time_series(1, "Gen", component(), hourly(np.arange(3.0) + 1, "gone"))
    assert store.remove_by_ids([gone]) == 1
    assert store.get_metadata_by_id(gone) is None
    assert store.association_exists(gone) is False
    with pytest.raises(NotFoundError):
        store.list_metadata_by_ids([kept, gone])
    assert [r["name"] for r in store.list_metadata_by_ids([kept])] == ["kept"]
