"""What a store holds, told without reading an array: the printed overview,
grouped summaries, counts and the static consistency check."""
import datetime as dt
import io

import numpy as np
import pytest

import kestrava
from kestrava import (Deterministic, IntegrityError, InvalidParameterError, PersistentTimeSeries,
                      SingleTimeSeries, Store, TimeSeriesError)

from conftest import DAY_AHEAD, SAMPLES, START, component, hourly
from helpers_catalog import add_view

ATTRIBUTE = kestrava.OwnerCategory.SupplementalAttribute
HASH = "ab" * 32


def persistent(i):
    return PersistentTimeSeries([dt.datetime(2024, 1, 1) + dt.timedelta(days=d) for d in range(2)],
                                np.array([0.5, 1.5]) + i, f"p{i}")


def deterministic(i):
    return Deterministic(**DAY_AHEAD, data=np.zeros((24, 3)) + i, name=f"d{i}")


def shown(store):
    buffer = io.StringIO()
    assert store.show(file=buffer) is None
    return buffer.getvalue()


def test_show_on_an_empty_store(capsys):
    with Store.create(in_memory=True) as s:
        s.show()
        assert capsys.readouterr().out == (
            "Store: in-memory (read-write)\n"
            "Time series: none\n"
            "Owners with time series: 0 components, 0 supplemental attributes\n"
            "Supplemental attribute attachments: 0\n"
            "Parent/child edges: 0\n")
        s.show(file=None)
        assert capsys.readouterr().out.startswith("Store: in-memory")


def test_show_one_series_in_the_singular(capsys):
    with Store.create(in_memory=True) as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(3.0)))
        assert shown(s) == (
            "Store: in-memory (read-write)\n"
            "Time series: 1 association over 1 distinct array\n"
            "  SingleTimeSeries  1\n"
            "Owners with time series: 1 component, 0 supplemental attributes\n"
            "Supplemental attribute attachments: 0\n"
            "Parent/child edges: 0\n")
        assert capsys.readouterr().out == ""


def test_show_pads_names_and_counts(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path, compression="none") as s:
        s.add_time_series_bulk(
            [{"owner_id": i, "owner_type": "Gen", "owner_category": component(),
              "time_series": hourly(np.arange(2.0) + i)} for i in range(100)]
            + [{"owner_id": i, "owner_type": "Gen", "owner_category": component(),
                "time_series": persistent(i)} for i in range(8)]
            + [{"owner_id": i, "owner_type": "Load", "owner_category": ATTRIBUTE,
                "time_series": deterministic(i)} for i in range(20)])
        s.add_supplemental_attribute_association(
            kestrava.SupplementalAttributeAssociation(1, "Gen", 9, "Outage"))
    with Store.open(path, read_only=True) as s:
        assert shown(s) == (
            f"Store: {path} (read-only)\n"
            "Time series: 128 associations over 128 distinct arrays\n"
            "  SingleTimeSeries      100\n"
            "  PersistentTimeSeries    8\n"
            "  Deterministic          20\n"
            "Owners with time series: 100 components, 20 supplemental attributes\n"
            "Supplemental attribute attachments: 1\n"
            "Parent/child edges: 0\n")


def test_show_passes_print_errors_on():
    with Store.create(in_memory=True) as s:
        with pytest.raises(AttributeError):
            s.show(file=object())
        seen = []

        class Reentrant(io.StringIO):
            def write(self, text):
                # A read of the same store while show holds its shared borrow.
                seen.append(s.is_empty())
                return super().write(text)

        s.show(file=Reentrant())
        assert seen and all(seen)


@pytest.fixture
def views(tmp_path):
    """A store with an hourly series, two views of it, a forecast and a
    series of a supplemental attribute whose owner id is also a component's."""
    path = tmp_path / "v.h5"
    with Store.create(path, compression="none") as s:
        base = s.add_time_series(5, "Gen", component(), hourly(np.arange(48.0)))
        s.add_time_series(5, "Outage", ATTRIBUTE, hourly(np.arange(48.0) + 1, "derate"))
        s.add_time_series(6, "Gen", component(), deterministic(0))
        data_hash = s.get_metadata_by_id(base)["data_hash"]
    add_view(path, base, "view_a")
    add_view(path, base, "view_b")
    s = Store.open(path)
    yield s, data_hash
    s.close()


def test_counts(views):
    s, data_hash = views
    assert s.counts_by_type() == {"SingleTimeSeries": 2, "Deterministic": 1,
                                  "DeterministicSingleTimeSeries": 2}
    assert list(s.counts_by_type()) == ["SingleTimeSeries", "Deterministic",
                                        "DeterministicSingleTimeSeries"]
    assert s.num_distinct_arrays() == 3
    detailed = s.time_series_counts_detailed()
    assert list(detailed.items()) == [("components_with_time_series", 2),
                                      ("supplemental_attributes_with_time_series", 1),
                                      ("static_time_series_count", 2), ("forecast_count", 2)]
    counts = s.get_time_series_counts()
    assert list(counts.items()) == [("components_with_time_series", 3),
                                    ("static_time_series", 2), ("forecasts", 3)]
    assert list(s.count_array_references(data_hash).items()) == [("sts", 1), ("dst", 2)]
    assert s.count_array_references(data_hash.upper()) == {"sts": 1, "dst": 2}
    assert s.count_array_references(HASH) == {"sts": 0, "dst": 0}


def test_summaries(views):
    s, _ = views
    static = sorted(s.static_summary(), key=lambda r: r["name"])
    assert static == [
        {"owner_type": "Outage", "owner_category": "SupplementalAttribute",
         "time_series_type": "SingleTimeSeries", "name": "derate",
         "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H",
         "time_step_count": 48, "count": 1},
        {"owner_type": "Gen", "owner_category": "Component",
         "time_series_type": "SingleTimeSeries", "name": "load",
         "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H",
         "time_step_count": 48, "count": 1},
    ]
    assert list(static[0]) == ["owner_type", "owner_category", "time_series_type", "name",
                               "initial_timestamp", "resolution", "time_step_count", "count"]
    forecasts = sorted(s.forecast_summary(), key=lambda r: r["name"])
    assert [r["name"] for r in forecasts] == ["d0", "view_a", "view_b"]
    assert forecasts[0] == {
        "owner_type": "Gen", "owner_category": "Component", "time_series_type": "Deterministic",
        "name": "d0", "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H",
        "horizon": "P1D", "interval": "PT1H", "window_count": 3, "count": 1}
    assert forecasts[1]["time_series_type"] == "DeterministicSingleTimeSeries"


def test_one_group_across_owners(store):
    for owner in (1, 2):
        store.add_time_series(owner, "Gen", component(), hourly(np.arange(3.0) + owner))
    store.add_time_series(1, "Gen", component(), SingleTimeSeries(START, "P1D", np.arange(3.0), "load"))
    groups = sorted((r["resolution"], r["count"]) for r in store.static_summary())
    assert groups == [("P1D", 1), ("PT1H", 2)]


def test_an_empty_store(store):
    assert store.static_summary() == [] and store.forecast_summary() == []
    assert store.counts_by_type() == {} and store.num_distinct_arrays() == 0
    assert set(store.time_series_counts_detailed().values()) == {0}
    assert set(store.get_time_series_counts().values()) == {0}
    assert store.is_empty() is True
    assert store.check_static_consistency() == []


def test_is_empty_sees_attributes_and_associations(store):
    store.set_store_attribute("creator", "me")
    assert store.is_empty() is False
    store.remove_store_attribute("creator")
    assert store.is_empty() is True
    store.add_parent_child_association(kestrava.ParentChildAssociation(1, "Gen", 2, "Bus"))
    assert store.is_empty() is False


def test_check_static_consistency(store):
    store.add_time_series(1, "Gen", component(), hourly(np.arange(24.0)))
    store.add_time_series(2, "Gen", component(), hourly(np.arange(24.0) + 1))
    store.add_time_series(2, "Gen", component(), SingleTimeSeries(START, "P1D", np.arange(3.0), "d"))
    rows = store.check_static_consistency()
    assert rows == [
        {"resolution": "P1D", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 3},
        {"resolution": "PT1H", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 24},
    ]
    assert list(rows[0]) == ["resolution", "initial_timestamp", "length"]
    assert store.check_static_consistency("PT60M") == rows[1:]
    assert store.check_static_consistency(dt.timedelta(minutes=15)) == []
    store.add_time_series(3, "Gen", component(), hourly(np.arange(12.0), "short"))
    with pytest.raises(IntegrityError) as info:
        store.check_static_consistency()
    # The two grids are named in the catalog's order, which no ORDER BY fixes.
    pairs = ["(2024-01-01 00:00:00 UTC, 12)", "(2024-01-01 00:00:00 UTC, 24)"]
    prefix = ("SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) "
              "pair: ")
    assert str(info.value) in (prefix + " vs ".join(pairs), prefix + " vs ".join(pairs[::-1]))
    assert len(store.check_static_consistency("P1D")) == 1


def test_arguments_are_checked_before_the_closed_store():
    s = Store.create(in_memory=True)
    s.close()
    for method in ("show", "static_summary", "forecast_summary", "counts_by_type",
                   "num_distinct_arrays", "time_series_counts_detailed",
                   "get_time_series_counts", "is_empty", "check_static_consistency"):
        with pytest.raises(TimeSeriesError, match="^store is closed$"):
            getattr(s, method)()
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.count_array_references(HASH)
    with pytest.raises(InvalidParameterError, match="^data_hash must be a 64-character hex string$"):
        s.count_array_references(HASH[:-1])
    with pytest.raises(TypeError) as info:
        s.count_array_references(b"ab")
    assert info.value.__notes__ == ["while processing 'data_hash'"]
    with pytest.raises(InvalidParameterError):
        s.check_static_consistency("1H")
    with pytest.raises(TypeError) as info:
        s.check_static_consistency(3600)
    assert not getattr(info.value, "__notes__", None)
