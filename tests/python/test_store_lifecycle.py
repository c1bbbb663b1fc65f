"""Store creation, opening, closing and the conventions every method follows:
argument notes, the closed check after conversion, one open handle per path."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

import pytest

import kestrava
import kestrava_testing
from kestrava import (InvalidParameterError, IoError, MismatchedArtifactError, Store,
                      StoreExistsError, TimeSeriesError)

from conftest import component, entries, hourly

hooks = kestrava_testing


def test_class_cannot_be_called_or_subclassed():
    with pytest.raises(TypeError):
        Store()
    with pytest.raises(TypeError):
        type("Mine", (Store,), {})


def test_lifecycle_signatures():
    assert Store.create.__text_signature__ == (
        '($cls, path=None, *, in_memory=False, compression="deflate", compression_level=3, '
        "shuffle=True, catalog=None, overwrite=False)")
    assert Store.open.__text_signature__ == '($cls, path, *, read_only=False, catalog="attached")'
    assert Store.open_copy.__text_signature__ == '($cls, src, dest, *, catalog="attached")'
    assert Store.__exit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"


# --- create refusals -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({}, InvalidParameterError, "path is required when in_memory=false", None),
        ({"overwrite": True}, InvalidParameterError, "path is required when in_memory=False", None),
        ({"in_memory": True, "overwrite": True}, InvalidParameterError,
         "overwrite=True is meaningless for an in-memory store: there is no artifact to replace",
         None),
        ({"in_memory": True, "compression": "Deflate"}, InvalidParameterError,
         "unknown compression 'Deflate', expected 'deflate' or 'none'", None),
        ({"in_memory": True, "catalog": "Memory"}, InvalidParameterError,
         "unknown catalog 'Memory', expected 'attached' or 'memory'", None),
        ({"in_memory": True, "catalog": "attached"}, InvalidParameterError,
         "an in-memory store has no file for CatalogMode::Attached to sit beside", None),
        ({"in_memory": True, "compression_level": 10}, InvalidParameterError,
         "deflate compression level must be 0-9, got 10", None),
        # The level's range check comes before every text check.
        ({"in_memory": True, "compression": "zstd", "compression_level": 256}, OverflowError,
         "out of range integral type conversion attempted", "compression_level"),
        ({"compression_level": -1}, OverflowError,
         "out of range integral type conversion attempted", "compression_level"),
        ({"in_memory": 1}, TypeError, "in_memory", "in_memory"),
        ({"path": b"/tmp/x"}, TypeError, "path", "path"),
        ({"path": 3}, TypeError, "path", "path"),
    ],
)
def test_create_refusals(kwargs, error, message, note):
    with pytest.raises(error, match=None) as info:
        Store.create(**kwargs)
    assert type(info.value) is error
    assert message in str(info.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_level_checks_are_the_engines_and_only_for_deflate():
    # compression "none" ignores the level and the shuffle flag.
    s = Store.create(in_memory=True, compression="none", compression_level=99, shuffle=False)
    assert repr(s) == "Store(in-memory, read_only=False)"
    assert s.catalog == "memory"


def test_in_memory_ignores_a_path(tmp_path):
    path = tmp_path / "never.h5"
    s = Store.create(path, in_memory=True)
    assert repr(s) == "Store(in-memory, read_only=False)"
    assert not path.exists() and not pathlib.Path(str(path) + ".sqlite").exists()


# --- on disk -------------------------------------------------------------------------------------


def test_create_refuses_an_existing_store_and_overwrite_replaces_it(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        s.set_store_attribute("who", "first")
    before = (path.read_bytes(), pathlib.Path(f"{path}.sqlite").read_bytes())
    with pytest.raises(StoreExistsError):
        Store.create(path)
    assert (path.read_bytes(), pathlib.Path(f"{path}.sqlite").read_bytes()) == before
    with Store.create(path, overwrite=True) as s:
        assert s.list_store_attributes() == {}


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("where, cause", [
    ("absent/s.h5", "No such file or directory (os error 2)"),
    ("absent/deeper/s.h5", "No such file or directory (os error 2)"),
    ("plain/s.h5", "Not a directory (os error 20)"),
])
def test_create_names_the_directory_it_cannot_use(tmp_path, where, cause, overwrite):
    (tmp_path / "plain").write_text("x")
    path = tmp_path / where
    with pytest.raises(IoError) as info:
        Store.create(path, overwrite=overwrite)
    assert str(info.value) == f"cannot create store {path}: directory {path.parent}: {cause}"
    assert [p.name for p in entries(tmp_path)] == ["plain"]


# A process that creates a store, perhaps sets an attribute, and dies without closing anything.
KILLED_AFTER_CREATE = """
import os, sys, kestrava
store = kestrava.Store.create(sys.argv[1])
if sys.argv[2]:
    store.set_store_attribute("who", sys.argv[2])
os._exit(0)
"""


@pytest.mark.parametrize("who", ["", "me"])
def test_a_process_killed_once_create_returned_leaves_a_store_that_opens(tmp_path, who):
    path = tmp_path / "s.h5"
    subprocess.run([sys.executable, "-c", KILLED_AFTER_CREATE, str(path), who], check=True,
                   timeout=120)
    with Store.open(path) as s:
        assert s.list_store_attributes() == ({"who": who} if who else {})


@pytest.mark.parametrize("content, replaced", [
    # What a create killed before its first flush leaves: an empty array file.
    (b"", True),
    (b"my notes", False),
])
def test_create_replaces_an_empty_array_file_and_keeps_anyone_elses(tmp_path, content, replaced):
    path = tmp_path / "s.h5"
    path.write_bytes(content)
    if not replaced:
        with pytest.raises(StoreExistsError):
            Store.create(path)
        assert [p.name for p in entries(tmp_path)] == ["s.h5"]
        assert path.read_bytes() == content
        return
    with Store.create(path) as s:
        s.set_store_attribute("who", "me")
    assert sorted(p.name for p in entries(tmp_path)) == ["s.h5", "s.h5.sqlite"]
    with Store.open(path) as s:
        assert s.get_store_attribute("who") == "me"


@pytest.mark.parametrize("suffix", ["", ".sqlite"])
def test_create_refuses_a_link_to_nothing_and_makes_nothing(tmp_path, suffix):
    path = tmp_path / "s.h5"
    link = tmp_path / f"s.h5{suffix}"
    link.symlink_to(tmp_path / "gone")
    with pytest.raises(IoError) as info:
        Store.create(path)
    assert str(info.value) == (f"cannot create store {path}: {link} is a symbolic link to "
                               f"{tmp_path / 'gone'}, which does not exist")
    assert [p.name for p in entries(tmp_path)] == [link.name]
    assert os.readlink(link) == str(tmp_path / "gone")


MISMATCH = re.compile(
    r"the HDF5 file and its catalog do not carry the same generation stamp "
    r"\(HDF5: [0-9a-f]{32}, catalog: none\); the catalog carries none: it is missing, or it was "
    r"made beside the array file without the array file's stamp \(by hand, by another program, "
    r"or by a rebuild that was stopped\), so it is not the catalog the array file was saved with"
    r"|the HDF5 file and its catalog do not carry the same generation stamp "
    r"\(HDF5: [0-9a-f]{32}, catalog: [0-9a-f]{32}\); they are halves of two different "
    r"saves, most likely because a save was interrupted between writing the two files or "
    r"because one of them was copied, replaced, or created without the other")


@pytest.mark.parametrize("kwargs", [{}, {"read_only": True}, {"catalog": "memory"}])
def test_a_missing_catalog_file_is_named_with_the_way_to_rebuild_the_store(tmp_path, kwargs):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", component(), hourly(range(24)))
    os.remove(f"{path}.sqlite")
    note = (f"the catalog file {path}.sqlite is missing; Store.open_without_catalog() rebuilds "
            "a store from the array file alone (every array, an empty catalog)")
    with pytest.raises(MismatchedArtifactError) as info:
        Store.open(path, **kwargs)
    assert MISMATCH.fullmatch(str(info.value)) and "catalog: none" in str(info.value)
    assert info.value.__notes__ == [note]
    with pytest.raises(MismatchedArtifactError) as info:
        Store.open_copy(path, tmp_path / "copy.h5")
    assert info.value.__notes__ == [note]
    assert sorted(p.name for p in entries(tmp_path)) == ["s.h5"]
    with Store.open_without_catalog(path) as rebuilt:
        assert rebuilt.list_metadata() == []


def test_a_catalog_of_another_store_gets_no_note(tmp_path):
    for name in ("a.h5", "b.h5"):
        Store.create(tmp_path / name).close()
    shutil.copy(tmp_path / "b.h5.sqlite", tmp_path / "a.h5.sqlite")
    with pytest.raises(MismatchedArtifactError) as info:
        Store.open(tmp_path / "a.h5")
    assert MISMATCH.fullmatch(str(info.value)) and "catalog: none" not in str(info.value)
    assert getattr(info.value, "__notes__", []) == []


def test_path_like_objects_and_labels(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "p.h5")

    with Store.create(Where()) as s:
        assert repr(s) == f"Store({tmp_path / 'p.h5'}, read_only=False)"
    with Store.open(tmp_path / "p.h5") as s:
        assert repr(s) == f"Store({tmp_path / 'p.h5'}, read_only=False)"


def test_a_name_that_is_not_utf8_opens_again_and_shows_replacement_characters(tmp_path):
    name = os.fsdecode(b"caf\xe9.h5")
    path = os.path.join(os.fsdecode(bytes(tmp_path)), name)
    with Store.create(path) as s:
        assert repr(s).endswith("caf\ufffd.h5, read_only=False)")
    with Store.open(path) as s:
        assert s.list_store_attributes() == {}


def test_second_open_of_one_path_is_refused_until_the_first_is_closed(tmp_path):
    path = tmp_path / "s.h5"
    first = Store.create(path)
    for again in (lambda: Store.open(path), lambda: Store.open(path, read_only=True),
                  lambda: Store.create(path, overwrite=True)):
        with pytest.raises(TimeSeriesError) as info:
            again()
        assert type(info.value) is TimeSeriesError
        assert "is already open in this process" in str(info.value)
    first.close()
    second = Store.open(path)
    assert second.read_only is False
    second.close()


def link_the_array_file(a, b):
    os.link(a, b)


def link_both_files(a, b):
    os.link(a, b)
    os.link(f"{a}.sqlite", f"{b}.sqlite")


def link_the_catalog(a, b):
    shutil.copyfile(a, b)
    os.link(f"{a}.sqlite", f"{b}.sqlite")


LINKS = {"the array file": link_the_array_file, "both files": link_both_files,
         "the catalog": link_the_catalog}
OTHER_OPENS = {
    "open": lambda b: Store.open(b),
    "open read-only": lambda b: Store.open(b, read_only=True),
    "open with the catalog in memory": lambda b: Store.open(b, catalog="memory"),
    "open without catalog": lambda b: Store.open_without_catalog(b),
    "open without catalog, in memory": lambda b: Store.open_without_catalog(b, catalog="memory"),
    "create over it": lambda b: Store.create(b, overwrite=True),
}


@pytest.mark.parametrize("other", list(OTHER_OPENS))
@pytest.mark.parametrize("linked", list(LINKS))
def test_a_store_open_by_one_name_is_refused_by_a_hard_link_to_its_files(tmp_path, linked, other):
    a, b = tmp_path / "a.h5", tmp_path / "b.h5"
    with Store.create(a) as s:
        s.add_time_series(1, "Gen", component(), hourly(range(24), name="before"))
    LINKS[linked](a, b)
    first = Store.open(a)
    with pytest.raises(TimeSeriesError) as same:
        Store.open(a)
    before = {p.name: p.read_bytes() for p in entries(tmp_path)}
    with pytest.raises(TimeSeriesError) as info:
        OTHER_OPENS[other](b)
    # Refused as a second open by the same path is, naming the path given,
    # and nothing made or changed beside the store.
    assert type(info.value) is TimeSeriesError
    assert str(info.value) == str(same.value).replace(str(a), str(b))
    assert {p.name: p.read_bytes() for p in entries(tmp_path)} == before
    first.add_time_series(2, "Gen", component(), hourly(range(48), name="after"))
    assert [list(t.data) for t in first.read_by_ids([r["id"] for r in first.list_metadata()])] == [
        list(range(24)), list(range(48))]
    first.close()
    with Store.open(a, read_only=True) as s:
        assert sorted(r["name"] for r in s.list_metadata()) == ["after", "before"]


def test_dropping_the_last_reference_frees_the_path(tmp_path):
    path = tmp_path / "s.h5"
    Store.create(path)
    Store.open(path).close()


def test_read_only_and_catalog_modes(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path, catalog="memory") as s:
        assert s.catalog == "memory"
    # The catalog file was never written, so the pair does not match.
    with pytest.raises(MismatchedArtifactError):
        Store.open(path)
    path = tmp_path / "t.h5"
    Store.create(path).close()
    with Store.open(path, read_only=True) as s:
        assert s.read_only is True
        assert repr(s) == f"Store({path}, read_only=True)"
        assert s.catalog == "attached"
    with Store.open(path, catalog="memory") as s:
        assert (s.catalog, s.read_only) == ("memory", False)
    with pytest.raises(TypeError) as info:
        Store.open(path, catalog=None)
    assert info.value.__notes__ == ["while processing 'catalog'"]


def test_a_temporarys_name_on_a_stores_own_file_goes_with_its_next_writer(tmp_path):
    # What a copy stopped between linking its array file to the store's name
    # and taking its temporary name away leaves where renames go by a link
    # (NFS), and the mark a copy of an earlier build kept on its catalog.
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", component(), hourly(range(24)))
    names = [tmp_path / f"s.h5{suffix}.copy-0123456789abcdef" for suffix in ("", ".sqlite")]
    os.link(path, names[0])
    os.link(f"{path}.sqlite", names[1])
    with Store.open(path, read_only=True) as s:
        assert len(s.list_metadata()) == 1
    assert all(n.exists() for n in names)
    with Store.open(path) as s:
        assert len(s.list_metadata()) == 1
    assert not any(n.exists() for n in names)
    os.rename(path, tmp_path / "moved.h5")
    with pytest.raises(StoreExistsError):
        Store.create(path)
    assert os.path.exists(f"{path}.sqlite")


def test_open_copy_and_open_without_catalog(tmp_path):
    src, dest = tmp_path / "src.h5", tmp_path / "dest.h5"
    with Store.create(src) as s:
        s.set_store_attribute("who", "me")
        s.add_time_series(1, "Gen", component(), hourly(range(24)))
    with Store.open_copy(src, dest) as copy:
        assert repr(copy) == f"Store({dest}, read_only=False)"
        assert copy.get_store_attribute("who") == "me"
        copy.set_store_attribute("who", "copy")
    with pytest.raises(StoreExistsError):
        Store.open_copy(src, dest)
    with Store.open(src, read_only=True) as s:
        assert s.get_store_attribute("who") == "me"
    with pytest.raises(StoreExistsError):
        Store.open_without_catalog(src)
    os.remove(f"{dest}.sqlite")
    with Store.open_without_catalog(dest) as bare:
        assert bare.list_store_attributes() == {}
        assert bare.read_only is False


# --- closing and the closed check ----------------------------------------------------------------


def test_close_exit_and_the_closed_object():
    s = Store.create(in_memory=True)
    assert s.__enter__() is s
    assert s.__exit__(None, None, None) is False
    assert repr(s) == "Store(in-memory, read_only=False, closed)"
    assert s.read_only is False
    assert s.close() is None
    with s as same:
        assert same is s
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.catalog


def test_a_with_block_closes_even_when_it_raises():
    with pytest.raises(KeyError):
        with Store.create(in_memory=True) as s:
            raise KeyError("x")
    assert repr(s).endswith(", closed)")


@pytest.mark.parametrize(
    "call, error, argument",
    [
        (lambda s: s.get_store_attribute(1), TypeError, "key"),
        (lambda s: s.set_store_attribute("k", None), TypeError, "value"),
        (lambda s: s.add_time_series("x", "Gen", component(), None), TypeError, "owner_id"),
        (lambda s: s.add_time_series(1, "Gen", 0, None), TypeError, "owner_category"),
        (lambda s: s.replace_owner(1, 2**63, component()), OverflowError, "new_owner"),
        (lambda s: s.read_by_id(1, len=-1), OverflowError, "len"),
        (lambda s: s.read_by_ids("12"), TypeError, "ids"),
        (lambda s: s.add_time_series_bulk("items"), TypeError, "items"),
    ],
)
def test_a_bad_argument_on_a_closed_store_reports_the_argument(call, error, argument):
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(error) as info:
        call(s)
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_conversions_after_extraction_also_precede_the_closed_check():
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(InvalidParameterError, match="time_series must be"):
        s.add_time_series(1, "Gen", component(), "not a series")
    with pytest.raises(InvalidParameterError, match="data_hash must be"):
        s.get_array_by_hash("00")
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.replace_owner(1, 2, component())


def test_methods_refuse_other_threads():
    s = Store.create(in_memory=True)
    caught = []

    def use():
        try:
            s.list_store_attributes()
        except BaseException as e:  # the fatal error is not an Exception
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert isinstance(caught[0], hooks.FatalInternalError)
    assert str(caught[0]) == "kestrava_py::PyStore is unsendable, but sent to another thread"


def test_reentrant_calls_during_conversion_hit_the_borrow():
    s = Store.create(in_memory=True)

    class Sneaky:
        def __index__(self):
            s.close()
            return 1

    with pytest.raises(RuntimeError) as info:
        s.replace_owner(Sneaky(), 2, component())
    assert str(info.value) == "Already borrowed"

    class Reader:
        def __index__(self):
            s.list_store_attributes()
            return 1

    with pytest.raises(RuntimeError) as info:
        s.replace_owner(Reader(), 2, component())
    assert str(info.value) == "Already mutably borrowed"
    assert s.list_store_attributes() == {}


# --- what a closed store leaves ------------------------------------------------------------------

def names_in(folder):
    return sorted(p.name for p in entries(folder))


def add_one(s, n):
    s.add_time_series(n, "Gen", component(), hourly(range(24), name=f"s{n}"))


@pytest.mark.parametrize("readers_first", [False, True], ids=["", "after readers"])
@pytest.mark.parametrize("how", ["attached", "memory", "copy, attached", "copy, memory"])
def test_a_store_opened_for_writing_closes_as_its_two_files(tmp_path, how, readers_first):
    src = tmp_path / "src" / "s.h5"
    src.parent.mkdir()
    with Store.create(src) as s:
        add_one(s, 1)
    if readers_first:
        # Readers leave SQLite's empty "-wal" and "-shm" beside the catalog.
        for catalog in ("attached", "memory"):
            Store.open(src, read_only=True, catalog=catalog).close()
    path = src
    catalog = how.split(", ")[-1]
    if how.startswith("copy"):
        path = tmp_path / "dest" / "s.h5"
        path.parent.mkdir()
        s = Store.open_copy(src, path, catalog=catalog)
    else:
        s = Store.open(src, catalog=catalog)
    with s:
        add_one(s, 2)
    assert names_in(path.parent) == ["s.h5", "s.h5.sqlite"]
    with Store.open(path, read_only=True, catalog="memory") as s:
        # A catalog in memory that was never saved leaves the one on the disk.
        assert len(s.list_metadata()) == (1 if catalog == "memory" else 2)


# Another program's connection to a catalog, left open: Python's sqlite3
# (SQLite's own library and locks), one SELECT run, then idle until told
# to close, or, with "reading", holding a read transaction for that long.
CONNECTED = """
import sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
if sys.argv[2] == "reading":
    conn.execute("BEGIN")
conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
print("connected", flush=True)
if sys.argv[2] == "reading":
    time.sleep(float(sys.argv[3]))
    conn.execute("COMMIT")
sys.stdin.readline()
conn.close()
"""


class AnotherProgram:
    """CONNECTED in a process of its own, connected to `catalog` once made."""

    def __init__(self, catalog, state="idle", seconds=0):
        self.process = subprocess.Popen(
            [sys.executable, "-c", CONNECTED, str(catalog), state, str(seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "connected"

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0


def listed_by_its_two_files(path, elsewhere):
    """The names the store at `path` lists from its array file and catalog
    alone, copied into the new folder `elsewhere`."""
    elsewhere.mkdir()
    for name in (path.name, path.name + ".sqlite"):
        shutil.copyfile(path.parent / name, elsewhere / name)
    with Store.open(elsewhere / path.name, read_only=True) as s:
        return sorted(row["name"] for row in s.list_metadata())


def test_a_store_closed_beside_another_programs_idle_connection_is_its_two_files(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add_one(s, 1)
    other = AnotherProgram(tmp_path / "s.h5.sqlite")
    try:
        for n in (2, 3):
            with Store.open(path) as s:
                add_one(s, n)
            assert listed_by_its_two_files(path, tmp_path / f"after {n}") == \
                [f"s{i}" for i in range(1, n + 1)]
    finally:
        other.close()


def test_a_store_closed_while_another_program_reads_waits_for_the_read(tmp_path):
    # As flush() does: a read that began before the last commit keeps that
    # commit from moving into the catalog until it is over, and the close
    # waits for it (up to five seconds).
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add_one(s, 1)
    s = Store.open(path)
    other = AnotherProgram(tmp_path / "s.h5.sqlite", "reading", 1.0)
    try:
        add_one(s, 2)
        s.close()
        assert listed_by_its_two_files(path, tmp_path / "copied") == ["s1", "s2"]
    finally:
        other.close()


# A rollback journal that holds nothing by SQLite's own test, which SQLite
# never plays back, nor takes away beside a catalog in the write-ahead log:
# what a writer stopped between making it and writing its header leaves.
EMPTY_JOURNALS = {"an empty file": b"", "a zeroed header": bytes(4616)}


@pytest.mark.parametrize("catalog", ["attached", "memory"])
@pytest.mark.parametrize("journal", EMPTY_JOURNALS.values(), ids=EMPTY_JOURNALS.keys())
def test_a_journal_holding_nothing_goes_with_the_next_writer_holding_the_catalog_alone(
        tmp_path, journal, catalog):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add_one(s, 1)
    left = tmp_path / "s.h5.sqlite-journal"
    left.write_bytes(journal)
    # A reader changes nothing; nor does a writer while another program has
    # the catalog open.
    Store.open(path, read_only=True).close()
    other = AnotherProgram(tmp_path / "s.h5.sqlite")
    try:
        Store.open(path, catalog=catalog).close()
    finally:
        other.close()
    assert left.read_bytes() == journal
    with Store.open(path, catalog=catalog) as s:
        # Gone with the open, whichever way it holds the catalog.
        assert not left.exists()
        add_one(s, 2)
        if catalog == "memory":
            s.persist_catalog()
    assert names_in(tmp_path) == ["s.h5", "s.h5.sqlite"]
    with Store.open(path, read_only=True) as s:
        assert sorted(row["name"] for row in s.list_metadata()) == ["s1", "s2"]


def test_readers_leave_only_an_empty_log_beside_the_catalog(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        add_one(s, 1)
    for catalog in ("attached", "memory"):
        Store.open(path, read_only=True, catalog=catalog).close()
    left = set(names_in(tmp_path)) - {"s.h5", "s.h5.sqlite"}
    assert left <= {"s.h5.sqlite-wal", "s.h5.sqlite-shm"}
    if "s.h5.sqlite-wal" in left:
        assert (tmp_path / "s.h5.sqlite-wal").stat().st_size == 0
