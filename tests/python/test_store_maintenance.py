"""Compaction, verification and saving to another place through the Store
class: the results and refusals each method gives, what a failure or a stop
between the two renames of a save leaves behind, and stores that a killed
process left in the middle of a save or a compaction."""
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kestrava_testing
from kestrava import (InvalidParameterError, MismatchedArtifactError,
                      NonSequentialTimeSeries, NotFoundError, ReadOnlyStoreError, Store,
                      StoreExistsError, TimeSeriesError)

from conftest import component, entries, hourly, stamps

hooks = kestrava_testing
REPORT_KEYS = ["slots_reclaimed", "datasets_dropped", "feature_sets_reclaimed",
               "timestamp_sets_reclaimed", "bytes_reclaimed"]


def item(owner_id, series, **features):
    out = {"owner_id": owner_id, "owner_type": "Gen", "owner_category": component(),
           "time_series": series}
    if features:
        out["features"] = features
    return out


def three_and_an_irregular(store, offset=0.0):
    return store.add_time_series_bulk([
        item(1, hourly(np.arange(24.0) + offset), scenario="high"),
        item(2, hourly(np.arange(24.0) + offset + 100)),
        item(3, hourly(np.arange(24.0) + offset + 200)),
        item(4, NonSequentialTimeSeries(stamps(3), np.arange(3.0) + offset, "outages")),
    ])


def leftovers(directory):
    return sorted(p.name for p in entries(directory)
                  if any(infix in p.name for infix in (".persist-", ".repack-", ".copy-")))


def test_compaction_report(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        ids = three_and_an_irregular(s)
        assert s.remove_by_ids([ids[0], ids[2]]) == 2
        report = s.compact()
        assert list(report) == REPORT_KEYS
        assert {k: report[k] for k in REPORT_KEYS[:4]} == {
            "slots_reclaimed": 2, "datasets_dropped": 0, "feature_sets_reclaimed": 1,
            "timestamp_sets_reclaimed": 0}
        (kind, dataset, column), = {hooks.array_location(s, d)
                                    for d in hooks.row_data_hashes(s).values()
                                    if hooks.array_location(s, d)[0] == "packed"}
        assert column == 0
        assert s.remove_by_ids([ids[3]]) == 1
        report = s.compact()
        assert report["timestamp_sets_reclaimed"] == 1
        assert report["datasets_dropped"] == 1
    assert leftovers(tmp_path) == []
    with Store.open(path) as s:
        assert s.read_by_ids([ids[1]]) == [hourly(np.arange(24.0) + 100)]
        assert s.verify_integrity() == {"ok": True, "errors": []}


def test_compacting_in_memory_writes_no_file(tmp_path):
    s = Store.create(in_memory=True)
    ids = three_and_an_irregular(s)
    s.remove_by_ids([ids[3]])
    report = s.compact()
    assert list(report) == REPORT_KEYS
    assert report["timestamp_sets_reclaimed"] == 1
    assert list(entries(tmp_path)) == []


def test_refusals_of_a_read_only_store(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        three_and_an_irregular(s)
    with Store.open(path, read_only=True) as s:
        for call in (s.compact, s.persist_catalog, lambda: s.persist_to(path)):
            with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
                call()
        s.persist_to(tmp_path / "copy.h5")
    with Store.open(tmp_path / "copy.h5") as copy:
        assert len(copy.read_by_ids(list(range(1, 5)))) == 4


def test_every_method_of_a_closed_store_says_so(tmp_path):
    s = Store.create(in_memory=True)
    s.close()
    for call in (s.compact, s.verify_integrity, s.persist_catalog,
                 lambda: s.persist_to(tmp_path / "x.h5"),
                 lambda: s.persist_arrays_to(tmp_path / "x.h5")):
        with pytest.raises(TimeSeriesError, match="^store is closed$"):
            call()
    assert list(entries(tmp_path)) == []


def test_verify_of_a_sound_store(store):
    three_and_an_irregular(store)
    result = store.verify_integrity()
    assert list(result) == ["ok", "errors"]
    assert result == {"ok": True, "errors": []}


def test_persist_to_replaces_an_unrelated_store(tmp_path):
    dest = tmp_path / "dest.h5"
    with Store.create(dest) as other:
        other.add_time_series(9, "Gen", component(), hourly(np.arange(5.0), "other"))
    (tmp_path / "dest.h5.sqlite-wal").write_bytes(b"stale")
    (tmp_path / "dest.h5.sqlite-shm").write_bytes(b"stale")
    with Store.create(tmp_path / "s.h5") as s:
        ids = three_and_an_irregular(s)
        s.remove_by_ids([ids[0]])
        s.persist_to(dest)
        series = s.read_by_ids(ids[1:])
    assert not (tmp_path / "dest.h5.sqlite-wal").exists()
    assert not (tmp_path / "dest.h5.sqlite-shm").exists()
    assert leftovers(tmp_path) == []
    with Store.open(dest) as saved:
        assert saved.read_by_ids(ids[1:]) == series
        with pytest.raises(NotFoundError):
            saved.read_by_ids([ids[0]])


def test_save_refusals(tmp_path):
    path = tmp_path / "s.h5"
    (tmp_path / "taken.h5.sqlite").write_bytes(b"")
    with Store.create(path) as s:
        three_and_an_irregular(s)
        with pytest.raises(InvalidParameterError,
                           match="^cannot persist a store's arrays onto its own array file$"):
            s.persist_arrays_to(path)
        with pytest.raises(StoreExistsError):
            s.persist_arrays_to(tmp_path / "taken.h5")
        with pytest.raises(InvalidParameterError, match="own catalog files"):
            s.persist_to(tmp_path / "s.h5.sqlite")
        with pytest.raises(TimeSeriesError, match="already open"):
            with Store.create(tmp_path / "busy.h5"):
                s.persist_to(tmp_path / "busy.h5")
        s.persist_to(path)  # attached onto itself: a flush
    mem = Store.create(in_memory=True)
    with pytest.raises(InvalidParameterError, match="^an in-memory store has no HDF5 file for a "
                       "catalog to pair with; use persist_to$"):
        mem.persist_catalog()
    assert leftovers(tmp_path) == []


def test_persist_arrays_to_opens_without_a_catalog(tmp_path):
    with Store.create(tmp_path / "s.h5") as s:
        ids = three_and_an_irregular(s)
        s.remove_by_ids([ids[0]])
        digests = hooks.row_data_hashes(s)
        s.persist_arrays_to(tmp_path / "arrays.h5")
    with Store.open_without_catalog(tmp_path / "arrays.h5") as arrays:
        for id_ in ids[1:]:
            arrays.get_array_by_hash(digests[id_])


def test_a_catalog_in_memory_is_saved_with_persist_catalog(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        ids = three_and_an_irregular(s)
    with Store.open(path, catalog="memory") as s:
        s.remove_by_ids([ids[0]])
        s.persist_catalog()
        s.remove_by_ids([ids[1]])  # in memory only
    with Store.open(path) as s:
        assert len(s.read_by_ids(ids[1:])) == 3
    with Store.open(path, catalog="memory") as s:
        s.remove_by_ids([ids[3]])
        s.compact()  # saves both halves
    with Store.open(path) as s:
        assert len(s.read_by_ids(ids[1:3])) == 2
        assert s.verify_integrity()["ok"]


# --- stores a killed process left behind -------------------------------------

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from kestrava import Store
    action, path, dest = sys.argv[1:4]
    if action == "compact":
        with Store.open(path) as s:
            s.remove_by_ids([int(i) for i in sys.argv[4:]])
            while True:
                s.compact()
    elif action == "persist":
        with Store.open(path) as s:
            while True:
                s.persist_to(dest)
""")


def build(path, n=40):
    values = {}
    with Store.create(path) as s:
        items = []
        for i in range(n):
            data = np.random.default_rng(i).normal(size=2000)
            items.append(item(i + 1, hourly(data, f"s{i}")))
        ids = s.add_time_series_bulk(items)
        for id_, it in zip(ids, items):
            values[id_] = it["time_series"]
    return values


def run_child(args, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD, *map(str, args)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)


def removal_reached(path, gone):
    with Store.open(path) as s:
        try:
            s.read_by_ids(gone)
            return False
        except NotFoundError:
            return True


@pytest.mark.parametrize("action", ["compact", "persist"])
def test_a_store_killed_at_random_points_opens_whole(tmp_path, action):
    rng = random.Random(20)
    path = tmp_path / "s.h5"
    dest = tmp_path / "dest.h5"
    expected = build(path, 80)
    ids = list(expected)
    for _ in range(24):
        gone = rng.sample(ids, min(3, len(ids) - 1)) if action == "compact" else []
        run_child([action, path, dest, *gone], rng.uniform(0.2, 0.9))
        # The store worked on always opens with every series that should be
        # there readable: the old content or the new.
        with Store.open(path) as s:
            assert s.verify_integrity() == {"ok": True, "errors": []}
            live = [i for i in ids if i not in gone]
            assert s.read_by_ids(live) == [expected[i] for i in live]
        if action == "compact":
            if removal_reached(path, gone):
                ids = [i for i in ids if i not in gone]
        else:
            # The destination: a whole copy, nothing yet, or a pair caught
            # as mismatched when the kill came between the two renames.
            if not dest.exists():
                continue
            try:
                with Store.open(dest) as saved:
                    assert saved.read_by_ids(ids) == [expected[i] for i in ids]
                    assert saved.verify_integrity()["ok"]
            except MismatchedArtifactError:
                pass


@pytest.mark.parametrize("call, what", [
    (lambda s, p: s.compact(), "compact"),
    (lambda s, p: s.persist_to(p / "x.h5"), "persist"),
    (lambda s, p: s.persist_arrays_to(p / "x.h5"), "persist"),
    (lambda s, p: s.persist_catalog(), "persist the catalog"),
])
def test_maintenance_refuses_an_open_transaction(tmp_path, call, what):
    with Store.create(tmp_path / "s.h5") as s:
        with s.transaction():
            three_and_an_irregular(s)
            with pytest.raises(InvalidParameterError, match=(
                    f"^cannot {what} while a transaction is open; commit or roll back first$")):
                call(s, tmp_path)
            assert s.verify_integrity() == {"ok": True, "errors": []}
        assert not (tmp_path / "x.h5").exists()
        assert leftovers(tmp_path) == []
