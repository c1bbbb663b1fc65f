"""A store on a full disk, without root: a child whose files may not grow
past a size (RLIMIT_FSIZE, so writes fail with EFBIG) adds series until a
call fails. The call raises IoError naming the array file and the system's
error; the store still reads what it held; every later write of either half
is refused with IoError, changing no file, until the store is opened again;
its close raises IoError naming the failure; the child exits cleanly; and
everything that returned is there after a reopen."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kestrava import ParentChildAssociation, Store, SupplementalAttributeAssociation

from conftest import component, entries, hourly

CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import numpy as np
    import datetime as dt
    import kestrava
    from kestrava import (OwnerCategory, ParentChildAssociation, SingleTimeSeries,
                          SupplementalAttributeAssociation)

    path, how, room, ending = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    # Past the limit a write fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    def item(n):
        return {"owner_id": n, "owner_type": "Gen", "owner_category": OwnerCategory.Component,
                "time_series": SingleTimeSeries(start, "PT1H", np.arange(8760.0) + n, f"s{n}")}

    def with_transaction():
        with store.transaction():
            store.set_store_attribute("in a transaction", "x")

    out = {"returned": [], "error": None}
    store = kestrava.Store.open(path)
    first = store.list_metadata()[0]["id"]
    # Every write of either half, once the array file has failed.
    writes = {
        "add": lambda: store.add_time_series(**item(5000)),
        "bulk add": lambda: store.add_time_series_bulk([item(5001), item(5002)]),
        "copy": lambda: store.copy_time_series(first, 9, "Gen", new_name="copied"),
        "derived forecasts": lambda: store.transform_single_time_series("P1D", "PT1H"),
        "owner move": lambda: store.replace_owner(1, 9, OwnerCategory.Component),
        "removal by id": lambda: store.remove_by_ids([first]),
        "removal by a filter matching nothing": lambda: store.remove_by_filter(name="none"),
        "clear": lambda: store.clear_time_series(),
        "store attribute": lambda: store.set_store_attribute("later", "x"),
        "store attribute removal": lambda: store.remove_store_attribute("kept"),
        "attachment": lambda: store.add_supplemental_attribute_association(
            SupplementalAttributeAssociation(2, "Gen", 6, "Outage")),
        "attachment removal": lambda: store.remove_supplemental_attribute_associations(),
        "edge": lambda: store.add_parent_child_associations(
            [ParentChildAssociation(1, "Gen", 3, "Bus")]),
        "edge rewrite": lambda: store.replace_parent_child_component_id(1, 9),
        "transaction": store.begin_transaction,
        "with transaction": with_transaction,
        "flush": store.flush,
        "compaction": store.compact,
        "catalog save": store.persist_catalog,
    }

    def files():
        return {name: open(os.path.join(os.path.dirname(path), name), "rb").read()
                for name in sorted(os.listdir(os.path.dirname(path)))
                if name != ".kestrava.lock"}

    def fill():
        n = 1000
        while n < 3000:
            if how == "single":
                store.add_time_series(**item(n))
                out["returned"].append(n)
                n += 1
            elif how == "bulk":
                store.add_time_series_bulk([item(n + k) for k in range(6)])
                out["returned"] += list(range(n, n + 6))
                n += 6
            elif how == "transaction":
                with store.transaction():
                    for k in range(6):
                        store.add_time_series(**item(n + k))
                out["returned"] += list(range(n, n + 6))
                n += 6
            else:
                store.begin_transaction()
                try:
                    for k in range(6):
                        store.add_time_series(**item(n + k))
                    store.commit_transaction()
                except kestrava.IoError:
                    # The transaction is still open: committing it again is
                    # refused, and its rollback succeeds.
                    out["in transaction"] = store.in_transaction
                    try:
                        store.commit_transaction()
                        out["commit again"] = "returned"
                    except Exception as e:
                        out["commit again"] = [type(e).__name__, str(e)]
                    store.rollback_transaction()
                    out["after rollback"] = store.in_transaction
                    raise
                out["returned"] += list(range(n, n + 6))
                n += 6

    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + room, hard))
    try:
        if ending == "close":
            try:
                fill()
            except Exception as e:
                out["error"] = [type(e).__name__, str(e)]
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            # What the store held still reads.
            out["reads"] = float(store.read_by_id(first).data[0])
            # Space is back, but the store must be opened again to write.
            out["writes"] = {}
            for name, write in writes.items():
                before = files()
                try:
                    write()
                    out["writes"][name] = "returned"
                except Exception as e:
                    out["writes"][name] = [type(e).__name__, str(e), files() == before]
            out["still reads"] = sorted(store.list_store_attributes())
            store.close()
        elif ending == "with, the block raising":
            with store:
                fill()
        else:
            with store:
                try:
                    fill()
                except kestrava.IoError as e:
                    out["error"] = [type(e).__name__, str(e)]
        out["closed"] = "returned"
    except Exception as e:
        out["closed"] = [type(e).__name__, str(e)]
    try:
        store.list_metadata()
    except Exception as e:
        out["after"] = str(e)
    print(json.dumps(out))
""")


def full_disk_child(path, how, ending):
    """Runs CHILD on the store at `path` (one series "first", the store
    attribute "kept", an attachment and an edge) and answers what it
    reported."""
    with Store.create(path, compression="none") as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(24.0) + 7.0, name="first"))
        s.set_store_attribute("kept", "yes")
        s.add_supplemental_attribute_association(SupplementalAttributeAssociation(1, "Gen", 5,
                                                                                  "Outage"))
        s.add_parent_child_associations([ParentChildAssociation(1, "Gen", 2, "Bus")])
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), how, str(1_500_000), ending],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def check_the_failure(path, error):
    kind, message = error
    assert kind == "IoError", message
    assert str(path) in message and "File too large" in message, message


REFUSED = "since then the store reads the array file as it stood at its last flush and writes nothing"
ROLLED_BACK = "the array file was not closed cleanly, and the next open rolls it back to its last flush"


def check_reopened(path, returned):
    """The store holds what it held before the child and every call that
    returned there, and nothing beside its two files."""
    with Store.open(path) as s:
        rows = {r["name"]: r["id"] for r in s.list_metadata()}
        assert set(rows) == {"first"} | {f"s{n}" for n in returned}
        assert s.read_by_id(rows["first"]).data[0] == 7.0
        for n in returned:
            assert np.array_equal(s.read_by_id(rows[f"s{n}"]).data, np.arange(8760.0) + n)
        assert s.list_store_attributes() == {"kept": "yes"}
        assert [(a.component_id, a.attribute_id)
                for a in s.list_supplemental_attribute_associations()] == [(1, 5)]
        assert [(e.parent_id, e.child_id) for e in s.list_parent_child_associations()] == [(1, 2)]
        assert s.verify_integrity() == {"errors": [], "ok": True}
    assert sorted(p.name for p in entries(path.parent)) == ["s.h5", "s.h5.sqlite"]


@pytest.mark.parametrize("how", ["single", "bulk", "transaction", "explicit transaction"])
def test_a_full_disk_fails_the_call_with_ioerror_and_the_store_writes_nothing_until_reopened(
        tmp_path, how):
    path = tmp_path / "s.h5"
    result = full_disk_child(path, how, "close")
    check_the_failure(path, result["error"])
    failure = result["error"][1]
    assert result["returned"], "the limit left no room for a single call"
    if how == "explicit transaction":
        assert result["in transaction"] is True
        kind, message = result["commit again"]
        assert kind == "IoError" and REFUSED in message, message
        assert result["after rollback"] is False
    assert result["reads"] == 7.0
    for name, outcome in result["writes"].items():
        assert outcome != "returned", name
        kind, message, unchanged = outcome
        # The first failure, and what to do about it; no file changed.
        assert kind == "IoError" and message.startswith(failure) and REFUSED in message, (
            name, message)
        assert "close the store and open it again to write" in message, (name, message)
        assert unchanged, name
    assert result["still reads"] == ["kept"]
    kind, message = result["closed"]
    assert kind == "IoError" and message == f"{failure}; {ROLLED_BACK}", message
    assert result["after"] == "store is closed"
    check_reopened(path, result["returned"])


@pytest.mark.parametrize("ending", ["with, the block raising", "with, the block done"])
def test_a_with_block_closes_a_store_that_met_a_full_disk(tmp_path, ending):
    path = tmp_path / "s.h5"
    result = full_disk_child(path, "single", ending)
    if ending == "with, the block raising":
        # The block's own error goes on; the close adds nothing to it.
        check_the_failure(path, result["closed"])
        assert ROLLED_BACK not in result["closed"][1]
    else:
        check_the_failure(path, result["error"])
        kind, message = result["closed"]
        assert kind == "IoError" and message == f"{result['error'][1]}; {ROLLED_BACK}", message
    assert result["after"] == "store is closed"
    check_reopened(path, result["returned"])


CATALOG_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import kestrava

    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    store = kestrava.Store.open(path)
    store.set_store_attribute("kept", "yes")
    store.begin_transaction()
    for i in range(50):
        store.set_store_attribute(f"k{i}", "v" * 2000)
    wal = path + ".sqlite-wal"
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # The commit's pages do not fit in the catalog's log.
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(wal) + 100, hard))
    out = {}
    try:
        store.commit_transaction()
        out["commit"] = "returned"
    except Exception as e:
        out["commit"] = type(e).__name__
    out["open after commit"] = store.in_transaction
    try:
        store.rollback_transaction()
        out["rollback"] = "returned"
    except Exception as e:
        out["rollback"] = [type(e).__name__, str(e)]
    out["open after rollback"] = store.in_transaction
    out["attributes"] = sorted(store.list_store_attributes())
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    store.set_store_attribute("later", "yes")
    store.close()
    print(json.dumps(out))
""")


def test_a_transaction_whose_commit_met_a_full_disk_rolls_back_and_says_so(tmp_path):
    path = tmp_path / "s.h5"
    Store.create(path).close()
    out = subprocess.run([sys.executable, "-c", CATALOG_CHILD, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    # The catalog's own full disk stays the catalog's error.
    assert result["commit"] == "StorageError"
    assert result["open after commit"] is True
    assert result["rollback"] == "returned"
    assert result["open after rollback"] is False
    assert result["attributes"] == ["kept"]
    with Store.open(path) as s:
        assert sorted(s.list_store_attributes()) == ["kept", "later"]


CLOSE_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import numpy as np
    import datetime as dt
    import kestrava
    from kestrava import Deterministic, OwnerCategory

    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    store = kestrava.Store.open(path)
    store.add_time_series(2, "Gen", OwnerCategory.Component, Deterministic(
        initial_timestamp=start, resolution="PT1H", horizon="P1D", interval="PT1H", count=400,
        data=np.arange(24.0 * 400).reshape(24, 400), name="forecast"))
    # A forecast is a dataset of its own, written at once, beyond the file's
    # end; what names it is written when the file is next flushed, which its
    # close does, and which may no longer write past where the file ended.
    before = os.path.getsize(path)
    store.begin_transaction()
    store.add_time_series(3, "Gen", OwnerCategory.Component, Deterministic(
        initial_timestamp=start, resolution="PT1H", horizon="P1D", interval="PT1H", count=400,
        data=np.arange(24.0 * 400).reshape(24, 400) + 1, name="dropped"))
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (before, hard))
    try:
        store.close()
        print(json.dumps("closed"))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")


def test_a_close_that_cannot_write_raises_ioerror_and_the_next_open_rolls_back(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path, compression="none") as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(24.0), name="first"))
    out = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert result != "closed"
    kind, message = result
    assert kind == "IoError" and str(path) in message, message
    with Store.open(path) as s:
        assert sorted(r["name"] for r in s.list_metadata()) == ["first", "forecast"]
        assert s.verify_integrity()["ok"]
    assert sorted(p.name for p in entries(tmp_path)) == ["s.h5", "s.h5.sqlite"]
