"""Removing series by id, by filter keywords and by clearing an owner or the
whole store: every call removes all it selects or nothing, and arrays leave
the store only when no association references them any more."""
import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import (InvalidParameterError, NotFoundError, OwnerMismatchError,
                      ReadOnlyStoreError, Store, TimeSeriesError)

from conftest import SAMPLES, component, hourly

hooks = kestrava_testing
ATTRIBUTE = kestrava.OwnerCategory.SupplementalAttribute
VIEW_GUARD = ("cannot remove SingleTimeSeries 'load' (owner 1): it backs a "
              "DeterministicSingleTimeSeries; remove the derived forecast first")


def add(store, owner_id=1, series=None, **kwargs):
    series = hourly(range(24)) if series is None else series
    return store.add_time_series(owner_id, "Gen", component(), series, **kwargs)


def array_of(store, id_):
    return hooks.row_data_hashes(store)[id_]


def derive_view(store):
    """The one DeterministicSingleTimeSeries view derivation writes for the
    store's only SingleTimeSeries; its id."""
    before = set(hooks.row_data_hashes(store))
    assert store.transform_single_time_series("PT4H", "PT1H") == 1
    (view,) = set(hooks.row_data_hashes(store)) - before
    return view


def held(store, digest):
    try:
        store.get_array_by_hash(digest)
        return True
    except NotFoundError:
        return False


def test_repeated_id_is_removed_once(store):
    a = add(store)
    b = add(store, series=hourly(range(5), name="other"))
    digest = array_of(store, a)
    assert store.remove_by_ids([a, a]) == 1
    with pytest.raises(NotFoundError):
        store.read_by_id(a)
    assert store.read_by_id(b) == hourly(range(5), name="other")
    assert not held(store, digest)


def test_a_missing_id_removes_nothing(store):
    a = add(store)
    with pytest.raises(NotFoundError) as info:
        store.remove_by_ids([a, a + 100])
    assert str(info.value) == "time series not found"
    assert store.read_by_id(a) == hourly(range(24))


def test_owner_guard_refuses_the_whole_batch(store):
    a = add(store, 1)
    moved = add(store, 1, hourly(range(24), name="moved"))
    store.replace_owner(1, 2, component())
    kept = add(store, 1, hourly(range(5)))
    with pytest.raises(OwnerMismatchError) as info:
        store.remove_by_ids([kept, moved], owner_id=1, owner_category=component())
    assert str(info.value) == (f"association {moved} belongs to owner 2 (Component), not to the "
                               "expected owner 1 (Component)")
    with pytest.raises(OwnerMismatchError):
        store.remove_by_ids([moved], owner_id=2, owner_category=ATTRIBUTE)
    assert store.read_by_ids([a, moved, kept]) == [hourly(range(24)),
                                                   hourly(range(24), name="moved"),
                                                   hourly(range(5))]
    assert store.remove_by_ids(ids=[moved, a], owner_id=2, owner_category=component()) == 2


@pytest.mark.parametrize("method", ["remove_by_ids", "clear_time_series"])
@pytest.mark.parametrize("given", [{"owner_id": 1}, {"owner_category": component()}])
def test_owner_arguments_come_in_pairs_before_the_closed_check(method, given):
    s = Store.create(in_memory=True)
    args = ([1],) if method == "remove_by_ids" else ()
    for closed in (False, True):
        with pytest.raises(InvalidParameterError) as info:
            getattr(s, method)(*args, **given)
        assert str(info.value) == f"{method} requires both owner_id and owner_category, or neither"
        s.close()
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        getattr(s, method)(*args)


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"ids": "12"}, TypeError, "ids"),
        ({"ids": 12}, TypeError, "ids"),
        ({"ids": [1, "2"]}, TypeError, "ids"),
        ({"ids": [1], "owner_id": "1", "owner_category": component()}, TypeError, "owner_id"),
        ({"ids": [1], "owner_id": 1, "owner_category": 0}, TypeError, "owner_category"),
    ],
)
def test_remove_by_ids_argument_refusals(store, kwargs, error, note):
    id_ = add(store)
    with pytest.raises(error) as info:
        store.remove_by_ids(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert store.read_by_id(id_) == hourly(range(24))


def test_ids_may_be_any_sequence(store):
    ids = [add(store, i) for i in range(3)]
    assert store.remove_by_ids((ids[0],)) == 1
    assert store.remove_by_ids(np.array(ids[1:]).tolist()) == 2
    assert store.remove_by_ids([]) == 0


def test_a_single_series_backing_a_view_goes_only_with_it(store):
    source = add(store)
    view = derive_view(store)
    with pytest.raises(InvalidParameterError) as info:
        store.remove_by_ids([source])
    assert str(info.value) == VIEW_GUARD
    assert store.read_by_id(source) == hourly(range(24))
    assert store.remove_by_ids([view, source]) == 2

    source = add(store)
    view = derive_view(store)
    assert store.remove_by_ids([source, view]) == 2

    source = add(store)
    view = derive_view(store)
    assert store.remove_by_ids([view]) == 1
    assert store.remove_by_ids([source]) == 1


def test_a_shared_array_stays_until_its_last_association_goes(store):
    first = add(store, 1)
    second = add(store, 2)
    digest = array_of(store, first)
    assert array_of(store, second) == digest
    store.remove_by_ids([first])
    np.testing.assert_array_equal(store.get_array_by_hash(digest), np.arange(24.0))
    assert store.read_by_id(second) == hourly(range(24))
    store.remove_by_ids([second])
    assert not held(store, digest)


def test_remove_by_filter(store):
    ids = {kind: add(store, 1, make(0)) for kind, make in SAMPLES.items()}
    other = add(store, 2, hourly(range(3)))
    assert store.remove_by_filter(owner_id=1, time_series_type="Deterministic") == 1
    assert store.remove_by_filter(name="absent") == 0
    assert store.remove_by_filter(owner_id=1, owner_category=component()) == len(SAMPLES) - 1
    with pytest.raises(NotFoundError):
        store.read_by_ids(list(ids.values()))
    assert store.read_by_id(other) == hourly(range(3))
    assert store.remove_by_filter() == 1
    assert store.remove_by_filter() == 0


def test_remove_by_filter_covers_views_under_deterministic(store):
    source = add(store)
    derive_view(store)
    with pytest.raises(InvalidParameterError) as info:
        store.remove_by_filter(time_series_type=kestrava.TimeSeriesType.SingleTimeSeries)
    assert str(info.value) == VIEW_GUARD
    assert store.remove_by_filter(time_series_type="Deterministic") == 1
    assert store.remove_by_filter(time_series_type=kestrava.TimeSeriesType.SingleTimeSeries) == 1


def test_remove_by_filter_converts_its_keywords_first():
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(TypeError):
        s.remove_by_filter(time_series_type=3)
    with pytest.raises(InvalidParameterError):
        s.remove_by_filter(resolution="hourly")
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.remove_by_filter(name="x")


def test_clearing_one_owner_or_the_whole_store(store):
    add(store, 1, hourly(range(24)), features={"scenario": "high"})
    add(store, 1, SAMPLES["NonSequentialTimeSeries"](0))
    kept = add(store, 2, hourly(range(5)), features={"scenario": "high"})
    assert store.clear_time_series(owner_id=1, owner_category=component()) == 2
    assert store.clear_time_series(owner_id=1, owner_category=component()) == 0
    assert store.read_by_id(kept) == hourly(range(5))
    # The owner's feature set is still known: a new row reuses it.
    again = add(store, 3, hourly(range(24)), features={"scenario": "high"})
    assert store.clear_time_series() == 2
    with pytest.raises(NotFoundError):
        store.read_by_id(kept)
    assert hooks.row_data_hashes(store) == {}
    assert add(store) > again


def test_a_read_only_store_refuses_every_removal(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        id_ = add(s)
    with Store.open(path, read_only=True) as s:
        calls = [lambda: s.remove_by_ids([]), lambda: s.remove_by_ids([id_]),
                 lambda: s.remove_by_filter(name="absent"), lambda: s.remove_by_filter(),
                 lambda: s.clear_time_series(),
                 lambda: s.clear_time_series(owner_id=9, owner_category=component())]
        for call in calls:
            with pytest.raises(ReadOnlyStoreError) as info:
                call()
            assert str(info.value) == "store is read-only"
        assert s.read_by_id(id_) == hourly(range(24))


def test_removals_with_the_catalog_in_memory_leave_the_files_whole(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path, compression="deflate") as s:
        ids = [add(s, 1, make(1)) for make in SAMPLES.values()]
        ids.append(add(s, 2, hourly(range(24))))
    with Store.open(path, catalog="memory") as s:
        assert s.remove_by_ids(ids[:2]) == 2
        assert s.remove_by_filter(time_series_type="Deterministic") == 1
        assert s.clear_time_series(owner_id=2, owner_category=component()) == 1
        assert s.clear_time_series() == len(ids) - 4
    with Store.open(path) as s:
        assert s.read_by_ids(ids) == [make(1) for make in SAMPLES.values()] + [hourly(range(24))]


def test_removed_arrays_stay_gone_after_a_reopen(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        ids = s.add_time_series_bulk([
            {"owner_id": i, "owner_type": "Gen", "owner_category": component(),
             "time_series": hourly(np.arange(24.0) + i)} for i in range(4)])
        digests = hooks.row_data_hashes(s)
        assert s.remove_by_ids(ids[1:3]) == 2
    with Store.open(path) as s:
        assert [held(s, digests[i]) for i in ids] == [True, False, False, True]
        assert s.read_by_ids([ids[0], ids[3]]) == [hourly(np.arange(24.0)),
                                                   hourly(np.arange(24.0) + 3)]


class Boom(Exception):
    pass


def test_removal_inside_a_transaction_waits_for_the_commit(store):
    kept = add(store, 1, hourly(range(5)))
    gone = add(store, 2)
    digest = array_of(store, gone)
    with pytest.raises(Boom):
        with store.transaction():
            assert store.remove_by_ids([gone]) == 1
            assert store.clear_time_series(owner_id=1, owner_category=component()) == 1
            with pytest.raises(NotFoundError):
                store.read_by_id(gone)
            raise Boom
    assert store.read_by_ids([kept, gone]) == [hourly(range(5)), hourly(range(24))]
    store.begin_transaction()
    store.remove_by_ids([gone])
    assert held(store, digest)
    store.commit_transaction()
    assert not held(store, digest)


def test_a_transaction_over_a_catalog_in_memory_deletes_nothing_at_its_commit(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        ids = [add(s, i, hourly(np.arange(24.0) + i)) for i in range(3)]
    with Store.open(path, catalog="memory") as s:
        with s.transaction():
            s.remove_by_ids(ids[:1])
            s.clear_time_series()
    with Store.open(path) as s:
        assert s.read_by_ids(ids) == [hourly(np.arange(24.0) + i) for i in range(3)]
