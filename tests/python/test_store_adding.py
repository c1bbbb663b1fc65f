"""Adding series one by one and in bulk, copying them to another owner and
moving an owner's series; what is stored reads back equal."""
import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (DuplicateTimeSeriesError, InvalidParameterError, NotFoundError,
                      ReadOnlyStoreError, Store, TimeSeriesError)

from conftest import SAMPLES, component, hourly

hooks = kestrava_testing
KEYS = "owner_id, owner_type, owner_category, time_series, features"


def item(owner_id=1, series=None, **overrides):
    return {"owner_id": owner_id, "owner_type": "Gen", "owner_category": component(),
            "time_series": hourly(range(24)) if series is None else series, **overrides}


@pytest.mark.parametrize("kind", list(SAMPLES))
def test_every_class_adds_and_reads_back_equal(store, kind):
    series = SAMPLES[kind](0)
    id_ = store.add_time_series(7, "Gen", component(), series, features={"scenario": "high"})
    back = store.read_by_id(id_)
    assert type(back) is type(series)
    assert back == series
    assert store.read_by_ids([id_]) == [series]


def test_bulk_add_of_every_class_returns_ids_in_item_order(store):
    items = [item(owner_id=i, series=make(i)) for i, make in enumerate(SAMPLES.values())]
    ids = store.add_time_series_bulk(tuple(items))
    assert len(set(ids)) == len(items)
    assert store.read_by_ids(ids) == [i["time_series"] for i in items]


def test_features_none_and_empty_are_the_same_row(store):
    store.add_time_series(1, "Gen", component(), hourly(range(3)), features=None)
    with pytest.raises(DuplicateTimeSeriesError, match="a time series with that key already exists"):
        store.add_time_series(1, "Gen", component(), hourly(range(3)), features={})
    # Other features make another row of the same name.
    store.add_time_series(1, "Gen", component(), hourly(range(3)), features={"v": 1})


@pytest.mark.parametrize(
    "kwargs, error, text, note",
    [
        ({"owner_category": 0}, TypeError, "", "owner_category"),
        ({"owner_id": 2**63}, OverflowError, "", "owner_id"),
        ({"features": [("a", 1)]}, TypeError, "", "features"),
        ({"features": {"a": [1]}}, InvalidParameterError,
         "feature values must be int, float, bool, or str; got list", None),
        ({"time_series": np.zeros(3)}, InvalidParameterError,
         "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
         "Deterministic, Probabilistic, or Scenarios", None),
        ({"features": {"name": 1}}, InvalidParameterError, "name", None),
    ],
)
def test_add_refusals_change_nothing(store, kwargs, error, text, note):
    args = {"owner_id": 1, "owner_type": "Gen", "owner_category": component(),
            "time_series": hourly(range(3)), **kwargs}
    with pytest.raises(error) as info:
        store.add_time_series(**args)
    assert text in str(info.value)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert hooks.row_data_hashes(store) == {}


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"owner_id": "x", "bogus": 1},
         f"bulk add item 2 has unknown key 'bogus'; expected one of {KEYS}"),
        ({7: 1}, "bulk add item 2 has a non-string key 7"),
        ({"id": 5}, f"bulk add item 2 has unknown key 'id'; expected one of {KEYS}"),
        ({"owner_type": None}, "bulk add item key 'owner_type' is invalid: TypeError: "),
        ({"owner_id": "x"}, "bulk add item key 'owner_id' is invalid: TypeError: "),
        ({"owner_category": 1}, "bulk add item key 'owner_category' is invalid: TypeError: "),
        ({"features": [1]}, "'features' must be a dict"),
        ({"time_series": "x"}, "time_series must be SingleTimeSeries"),
    ],
)
def test_a_bad_third_bulk_item_stores_nothing(store, bad, message):
    items = [item(1), item(2), {**item(3), **bad}, item(4)]
    with pytest.raises(InvalidParameterError) as info:
        store.add_time_series_bulk(items)
    assert str(info.value).startswith(message)
    assert hooks.row_data_hashes(store) == {}


@pytest.mark.parametrize("missing", ["owner_id", "owner_type", "owner_category", "time_series"])
def test_a_bulk_item_missing_a_key_names_the_key(store, missing):
    second = item(2)
    del second[missing]
    with pytest.raises(InvalidParameterError) as info:
        store.add_time_series_bulk([item(1), second])
    assert str(info.value) == f"bulk add item is missing '{missing}'"
    assert hooks.row_data_hashes(store) == {}


def test_an_engine_refusal_in_a_bulk_add_stores_nothing(store):
    with pytest.raises(DuplicateTimeSeriesError):
        store.add_time_series_bulk([item(1), item(2), item(1)])
    assert hooks.row_data_hashes(store) == {}
    # Nothing half-stored blocks the same batch once it is valid.
    assert len(store.add_time_series_bulk([item(1), item(2)])) == 2


@pytest.mark.parametrize(
    "items",
    ["abc", (i for i in [item()]), {1, 2}, [item(), [("owner_id", 1)]], 5],
    ids=["str", "generator", "set", "non-dict-element", "int"],
)
def test_bulk_items_must_be_a_sequence_of_dicts(store, items):
    with pytest.raises(TypeError) as info:
        store.add_time_series_bulk(items)
    assert info.value.__notes__ == ["while processing 'items'"]


def test_bulk_accepts_features_none_and_an_empty_batch(store):
    assert store.add_time_series_bulk([item(features=None)]) == [1]
    assert store.add_time_series_bulk([]) == []


def test_adding_the_same_array_twice_stores_it_once(store):
    values = np.random.default_rng(3).random(8760)
    first = store.add_time_series(1, "Gen", component(), hourly(values))
    again = store.add_time_series_bulk([item(2, hourly(values.copy())),
                                        item(3, hourly(values.copy()))])
    other = store.add_time_series(4, "Gen", component(), hourly(values + 1))
    hashes = hooks.row_data_hashes(store)
    assert hashes[first] == hashes[again[0]] == hashes[again[1]] != hashes[other]
    kind, path, column = hooks.array_location(store, hashes[other])
    if kind == "packed":
        # The second distinct array got the key's next dataset: the repeats made none.
        assert (path.endswith("__1"), column) == (True, 0)
        assert hooks.array_location(store, hashes[first]) == (kind, path.removesuffix("__1"), 0)
    np.testing.assert_array_equal(store.get_array_by_hash(hashes[first]), values)


def test_read_only_store_refuses_adds(tmp_path):
    path = tmp_path / "s.h5"
    Store.create(path).close()
    with Store.open(path, read_only=True) as s:
        for call in (lambda: s.add_time_series(1, "Gen", component(), hourly(range(3))),
                     lambda: s.add_time_series_bulk([]),
                     lambda: s.replace_owner(1, 2, component())):
            with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
                call()


def test_adds_survive_reopening(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        ids = s.add_time_series_bulk([item(i, make(i)) for i, make in enumerate(SAMPLES.values())])
    with Store.open(path, read_only=True) as s:
        assert s.read_by_ids(ids) == [make(i) for i, make in enumerate(SAMPLES.values())]


# --- copies and moves ----------------------------------------------------------------------------


def test_copy_files_the_same_data_under_another_owner(store):
    src = store.add_time_series(1, "Gen", component(), hourly(range(24)), features={"a": 1})
    copy = store.copy_time_series(src, 9, "Bus")
    renamed = store.copy_time_series(src, 9, "Bus", new_name="other")
    assert len({src, copy, renamed}) == 3
    assert store.read_by_id(copy, owner_id=9, owner_category=component()) == hourly(range(24))
    assert store.read_by_id(renamed).name == "other"
    hashes = hooks.row_data_hashes(store)
    assert hashes[src] == hashes[copy] == hashes[renamed]
    with pytest.raises(DuplicateTimeSeriesError):
        store.copy_time_series(src, 9, "Bus")
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.copy_time_series(12345, 9, "Bus")


def test_replace_owner_moves_rows_and_keeps_ids(store):
    a = store.add_time_series(1, "Gen", component(), hourly(range(3)))
    b = store.add_time_series(1, "Gen", component(), hourly(range(3), name="price"))
    assert store.replace_owner(5, 6, component()) == 0
    assert store.replace_owner(1, 2, component()) == 2
    for id_ in (a, b):
        store.read_by_id(id_, owner_id=2, owner_category=component())
    store.add_time_series(3, "Gen", component(), hourly(range(3)))
    with pytest.raises(DuplicateTimeSeriesError):
        store.replace_owner(2, 3, component())
    store.read_by_id(a, owner_id=2, owner_category=component())


def test_replace_owner_converts_all_arguments_before_the_closed_check():
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(TypeError) as info:
        s.replace_owner(1, 2, "Component")
    assert info.value.__notes__ == ["while processing 'owner_category'"]
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.replace_owner(1, 2, component())
