"""Stores whose files are not what they should be: something other than a
regular file at a store's paths, a missing catalog, files this process may
not open, a store another process holds, text that is not UTF-8. Each is
refused at once with an error of the module's own saying what is wrong, and
a refused open leaves the directory as it found it."""
import os
import pathlib
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from kestrava import (IntegrityError, InvalidParameterError, IoError, MismatchedArtifactError,
                      Store)

from conftest import component, entries, hourly, in_fork, open_in_child
from users import NOBODY, become


def catalog(path):
    return path.parent / (path.name + ".sqlite")


def make_store(path, series=()):
    with Store.create(path) as s:
        for i, item in enumerate(series):
            s.add_time_series(i + 1, "Gen", component(), item)


def listing(directory):
    return sorted((p.name, p.stat().st_size if p.is_file() else None)
                  for p in entries(directory))


def make_special(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(str(path))


KINDS = {"FIFO": "a FIFO (named pipe)", "socket": "a socket", "directory": "a directory"}


@pytest.mark.parametrize("where", ["array file", "catalog"])
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("read_only", [False, True])
def test_a_special_file_at_a_store_path_is_refused_at_once(tmp_path, where, kind, read_only):
    path = tmp_path / "s.h5"
    if where == "catalog":
        make_store(path)
        target = catalog(path)
        target.unlink()
    else:
        target = path
    make_special(target, kind)
    before = listing(tmp_path)
    line = open_in_child(path, read_only=read_only)
    assert line == (f"IoError cannot open a store with {target}: it is {KINDS[kind]}, "
                    "not a regular file")
    assert listing(tmp_path) == before


# --- something other than a regular file at a log's name ----------------------------

def in_child_within(seconds, call):
    """`call()` in a fork of this process (in_fork): "returned", or the
    class name and text of what it raised; one that blocks for more than
    `seconds` fails the test."""
    def body():
        try:
            call()
            return b"returned"
        except Exception as e:  # noqa: BLE001 - every answer is reported
            return f"{type(e).__name__} {e}".encode()

    out, status = in_fork(body, seconds)
    if os.WIFSIGNALED(status):
        pytest.fail(f"the call blocked for more than {seconds} s")
    return out.decode()


LOG_KINDS = {"FIFO": "a FIFO (named pipe)", "directory": "a directory",
             "symbolic link": "a symbolic link"}
IS_KIND = {"FIFO": stat.S_ISFIFO, "directory": stat.S_ISDIR, "symbolic link": stat.S_ISLNK}


def in_memory_then(act):
    """A store opened with its catalog in memory, added to, the log put in
    place (`place()`), then `act` on it."""
    def call(path, place):
        with Store.open(path, catalog="memory") as s:
            s.add_time_series(9, "Gen", component(), hourly(range(24), name="added"))
            place()
            act(s, path)
    return call


def persist_onto(path, place):
    other = path.parent / "o.h5"
    make_store(other)
    place()
    with Store.open(other) as s:
        s.persist_to(path)


# Every call that has SQLite open the catalog, the log put in place first
# (or, with the catalog in memory, after the open).
LOG_CALLS = {
    "Store.open": lambda path, place: (place(), Store.open(path).close()),
    "Store.open, catalog in memory":
        lambda path, place: (place(), Store.open(path, catalog="memory").close()),
    "Store.open, read-only":
        lambda path, place: (place(), Store.open(path, read_only=True).close()),
    "Store.open_copy from it":
        lambda path, place: (place(), Store.open_copy(path, path.parent / "c.h5").close()),
    "Store.create(overwrite=True)":
        lambda path, place: (place(), Store.create(path, overwrite=True).close()),
    "persist_to onto it": persist_onto,
    "persist_catalog": in_memory_then(lambda s, path: s.persist_catalog()),
    "compact, catalog in memory": in_memory_then(lambda s, path: s.compact()),
    "persist_to its own path, catalog in memory":
        in_memory_then(lambda s, path: s.persist_to(path)),
}


@pytest.mark.parametrize("call", LOG_CALLS.values(), ids=LOG_CALLS.keys())
@pytest.mark.parametrize("kind", list(LOG_KINDS))
@pytest.mark.parametrize("suffix", ["-journal", "-wal", "-shm"])
def test_something_other_than_a_file_at_a_catalogs_log_is_refused_naming_it(tmp_path, suffix,
                                                                           kind, call):
    path = tmp_path / "s.h5"
    make_store(path, [hourly(range(24), name="kept")])
    log = tmp_path / ("s.h5.sqlite" + suffix)
    # What a link leads to stays as it is: SQLite never writes through it.
    linked = tmp_path / "linked"
    linked.write_bytes(b"x" * 4096)

    def place():
        if kind == "symbolic link":
            log.symlink_to(linked)
        else:
            make_special(log, kind)

    out = in_child_within(10, lambda: call(path, place))
    assert out.startswith("IoError ") and str(log) in out and LOG_KINDS[kind] in out, out
    # Nothing changed: the log is as it was put, and the store as it was.
    assert IS_KIND[kind](os.lstat(log).st_mode)
    assert linked.read_bytes() == b"x" * 4096
    if kind == "directory":
        log.rmdir()
    else:
        log.unlink()
    with Store.open(path, read_only=True) as s:
        assert [row["name"] for row in s.list_metadata()] == ["kept"]


NEW_STORE_CALLS = {
    "Store.create": lambda path: Store.create(path).close(),
    "Store.open_copy": lambda path: Store.open_copy(path.parent / "o.h5", path).close(),
}


@pytest.mark.parametrize("call", NEW_STORE_CALLS.values(), ids=NEW_STORE_CALLS.keys())
@pytest.mark.parametrize("kind", list(LOG_KINDS))
@pytest.mark.parametrize("suffix", ["-journal", "-wal", "-shm"])
def test_a_new_store_beside_something_other_than_a_file_at_its_catalogs_log_is_refused(
        tmp_path, suffix, kind, call):
    make_store(tmp_path / "o.h5")
    path = tmp_path / "s.h5"
    log = tmp_path / ("s.h5.sqlite" + suffix)
    if kind == "symbolic link":
        log.symlink_to(tmp_path / "o.h5")
    else:
        make_special(log, kind)
    before = listing(tmp_path)
    out = in_child_within(10, lambda: call(path))
    assert out == f"IoError cannot create a store with {log}: it is {LOG_KINDS[kind]}, " \
                  "not a regular file", out
    assert listing(tmp_path) == before


def test_a_missing_catalog_leaves_nothing_behind_and_recovery_works(tmp_path):
    path = tmp_path / "store.h5"
    make_store(path, [hourly(range(24))])
    catalog(path).unlink()
    before = listing(tmp_path)
    for _ in range(2):
        for kwargs in ({}, {"read_only": True}, {"catalog": "memory"}):
            with pytest.raises(MismatchedArtifactError, match="catalog: none"):
                Store.open(path, **kwargs)
            assert listing(tmp_path) == before
    Store.open_without_catalog(path).close()
    assert catalog(path).exists()


def as_nobody_in_child(body):
    """Runs body() in a forked child that gives up root first (root may open
    any file whatever its mode); returns what body returned, as a str."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.close(read_end)
        try:
            if os.geteuid() == 0:
                become(NOBODY)
            result = body()
        except BaseException as e:  # noqa: BLE001 - everything is reported
            result = f"{type(e).__name__} {e}"
        os.write(write_end, result.encode("utf-8", "backslashreplace"))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        out = f.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return out


@pytest.fixture
def shared_dir():
    """A directory another user may enter (pytest's own is root's alone)."""
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o777)
        yield pathlib.Path(d)


def failure_of(call):
    try:
        call()
        return "succeeded"
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__} {e}"


def test_read_only_files_opened_for_writing_say_permission_denied(shared_dir):
    path = shared_dir / "store.h5"
    make_store(path, [hourly(range(24))])
    for p in (path, catalog(path)):
        os.chmod(p, 0o444)
    out = as_nobody_in_child(lambda: failure_of(lambda: Store.open(path).close()))
    assert out.startswith(f"IoError cannot open the store's array file {path} for writing: "
                          "Permission denied (os error 13); open it read-only, or give this "
                          "process write permission. libhdf5 reported: "), out
    # Read-only, the same files open.
    assert as_nobody_in_child(
        lambda: failure_of(lambda: Store.open(path, read_only=True).close())) == "succeeded"


def test_an_unreadable_array_file_says_permission_denied(shared_dir):
    path = shared_dir / "store.h5"
    make_store(path)
    os.chmod(path, 0)
    out = as_nobody_in_child(lambda: failure_of(lambda: Store.open(path, read_only=True)))
    assert out.startswith(f"IoError cannot open the store's array file {path} for reading: "
                          "Permission denied (os error 13); give this process read permission. "
                          "libhdf5 reported: "), out


HOLDER = textwrap.dedent("""
    import sys, kestrava
    s = kestrava.Store.open(sys.argv[1], read_only=sys.argv[2] == "ro")
    print("ready", flush=True)
    sys.stdin.read()
""")


@pytest.mark.parametrize("holder, opener", [("rw", False), ("rw", True), ("ro", False)])
def test_a_store_held_by_another_process_is_named_in_use(tmp_path, holder, opener):
    path = tmp_path / "store.h5"
    make_store(path, [hourly(range(24))])
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), holder],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        with pytest.raises(IoError) as info:
            Store.open(path, read_only=opener)
        message = str(info.value)
        held = "writing" if holder == "rw" else "reading"
        assert message.startswith(
            f"the store at {path} is in use by another process, which holds its lock in "
            f"{tmp_path / '.kestrava.lock'} for {held} "), message
        assert "close the store there first" in message
    finally:
        child.stdin.close()
        child.wait(timeout=60)
    Store.open(path).close()


def test_catalog_text_that_is_not_utf8_is_an_integrity_error_naming_the_file(tmp_path):
    path = tmp_path / "store.h5"
    make_store(path, [hourly(range(24), name="load")])
    with sqlite3.connect(catalog(path)) as conn:
        conn.execute("UPDATE time_series_associations SET name = CAST(x'6cff' AS TEXT)")
    conn.close()
    with Store.open(path) as s:
        with pytest.raises(IntegrityError) as info:
            s.read_by_id(1)
    assert str(info.value).startswith(f"the catalog {catalog(path)} holds text that is not UTF-8 "
                                      "in column "), str(info.value)
    assert str(info.value).endswith("(name); the file is damaged or was written by another "
                                    "program")


def test_a_path_that_is_not_utf8_gets_the_error_not_a_decode_error(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"caf\xe9.h5")
    with pytest.raises(IoError) as info:
        Store.open(os.fsdecode(path))
    assert "caf\\xe9.h5" in str(info.value)


@pytest.mark.parametrize("column", ["element_shape", "percentiles_json"])
def test_json_nested_a_million_deep_in_the_catalog_is_refused_not_a_crash(tmp_path, column):
    # Writing the message about such an element_shape once overflowed the
    # stack and killed the interpreter.
    path = tmp_path / "store.h5"
    make_store(path, [hourly(range(24), name="load")])
    deep = "[" * 1_000_000 + "]" * 1_000_000
    with sqlite3.connect(catalog(path)) as conn:
        conn.execute(f"UPDATE time_series_associations SET {column} = ?", (deep,))
    conn.close()
    code = textwrap.dedent(f"""
        import kestrava
        with kestrava.Store.open({str(path)!r}) as s:
            try:
                s.list_metadata()
                print("listed")
            except kestrava.TimeSeriesError as e:
                print(type(e).__name__, str(e))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith("JSON document nests arrays and objects deeper than 128 "
                                       "levels"), out.stdout


def saving(source, path):
    """The save call of each kind, onto `path`, from a store holding one series."""
    def call(s):
        if source == "arrays":
            s.persist_arrays_to(path)
        else:
            s.persist_to(path)
    if source == "memory":
        s = Store.create(in_memory=True)
    else:
        s = Store.create(path.parent / "source.h5")
    s.add_time_series(1, "Gen", component(), hourly(range(24)))
    return s, call


def kind_of(path):
    """What lies at `path` (not following a link) and, for a file, its bytes."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if path.is_fifo():
        return ("fifo", None)
    return ("file", path.read_bytes()) if path.exists() else None


def link_to_null(path):
    path.symlink_to(os.devnull)


def fifo(path):
    os.mkfifo(path)


def read_only_store_file(suffix):
    def make(path):
        make_store(path.parent / "other.h5", [hourly(range(5))])
        (path.parent / ("other.h5" + suffix)).rename(path)
        os.chmod(path, 0o444)
    return make


def another_stores(suffix):
    def make(path):
        make_store(path.parent / "other.h5", [hourly(range(5))])
        path.write_bytes((path.parent / ("other.h5" + suffix)).read_bytes())
    return make


PROTECTED = "it is read-only, and a save does not replace a file protected from writing"
NOT_A_STORE = "; a save replaces only the files of a store"
DESTINATIONS = [
    # (file of the destination "dest.h5" it lies at, how it is made, error, message)
    ("", link_to_null, IoError, "it is a character device, not a regular file"),
    (".sqlite", link_to_null, IoError, "it is a character device, not a regular file"),
    ("", fifo, IoError, "it is a FIFO (named pipe), not a regular file"),
    (".sqlite-wal", fifo, IoError, "it is a FIFO (named pipe), not a regular file"),
    ("", read_only_store_file(""), IoError, PROTECTED),
    (".sqlite", read_only_store_file(".sqlite"), IoError, PROTECTED),
    ("", another_stores(".sqlite"), InvalidParameterError,
     "it is an SQLite database, not an HDF5 file" + NOT_A_STORE),
    ("", lambda p: p.write_bytes(b""), InvalidParameterError,
     "it is an empty file, not an HDF5 file" + NOT_A_STORE),
    (".sqlite", another_stores(""), InvalidParameterError,
     "it is an HDF5 file, not an SQLite database" + NOT_A_STORE),
    (".sqlite", lambda p: p.write_bytes(b"not a database"), InvalidParameterError,
     "it is not an SQLite database" + NOT_A_STORE),
]


@pytest.mark.parametrize("source", ["disk", "memory", "arrays"])
@pytest.mark.parametrize("suffix, make, error, message", DESTINATIONS)
def test_a_save_refuses_a_destination_that_is_not_a_stores_file(tmp_path, source, suffix, make,
                                                                 error, message):
    if source == "arrays" and suffix:
        pytest.skip("persist_arrays_to writes no catalog")
    dest = tmp_path / "dest.h5"
    target = tmp_path / ("dest.h5" + suffix)
    make(target)
    s, save = saving(source, dest)
    with s:
        before, kept = listing(tmp_path), kind_of(target)
        with pytest.raises(error) as info:
            save(s)
        assert str(info.value) == f"cannot persist onto {target}: {message}"
        assert listing(tmp_path) == before
        assert kind_of(target) == kept
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)


@pytest.mark.parametrize("source", ["disk", "memory", "arrays"])
def test_a_save_onto_another_stores_catalog_leaves_that_store_whole(tmp_path, source):
    other = tmp_path / "o.h5"
    make_store(other, [hourly(range(24), name="kept")])
    s, save = saving(source, catalog(other))
    with s:
        with pytest.raises(InvalidParameterError, match="it is an SQLite database, not an HDF5"):
            save(s)
    with Store.open(other) as o:
        assert [row["name"] for row in o.list_metadata()] == ["kept"]


def test_saves_and_compaction_where_no_file_can_be_made_name_the_path_and_cause(shared_dir):
    # Root may write any directory: the store is worked on by another user.
    work = shared_dir / "work"
    work.mkdir()
    make_store(work / "s.h5", [hourly(range(24))])
    files = ["s.h5", "s.h5-journal", "s.h5.sqlite", "s.h5.sqlite-shm", "s.h5.sqlite-wal"]
    for name in files:
        # SQLite cannot make the catalog's log in a read-only directory, nor
        # the store the array file's journal.
        (work / name).touch()
        os.chmod(work / name, 0o666)
    os.chmod(work, 0o555)

    def attempts():
        out = []
        with Store.open(work / "s.h5", catalog="memory") as s:
            out.append(f"persist_catalog: {failure_of(s.persist_catalog)}")
        with Store.open(work / "s.h5") as s:
            for what, call in (("compact", s.compact),
                               ("persist_to", lambda: s.persist_to(work / "d.h5")),
                               ("persist_arrays_to", lambda: s.persist_arrays_to(work / "d.h5")),
                               ("missing", lambda: s.persist_to(work / "no" / "d.h5"))):
                out.append(f"{what}: {failure_of(call)}")
            out.append(f"reads: {len(s.read_by_ids([1]))}")
        return "\n".join(out)

    lines = as_nobody_in_child(attempts).splitlines()
    denied = ": Permission denied (os error 13)"
    # Each names the file it was about first, then the temporary it could
    # not make beside it.
    expected = [("persist_catalog",
                 f"IoError cannot save the catalog {work / 's.h5.sqlite'}: "
                 f"cannot create {work / 's.h5.sqlite'}.persist-", denied),
                ("compact", f"IoError cannot compact the store {work / 's.h5'}: "
                            f"cannot create {work / 's.h5'}.repack-", denied),
                ("persist_to", f"IoError cannot persist onto {work / 'd.h5'}: "
                               f"cannot create {work / 'd.h5'}.persist-", denied),
                ("persist_arrays_to", f"IoError cannot persist the arrays onto {work / 'd.h5'}: "
                                      f"cannot create {work / 'd.h5'}.persist-", denied),
                ("missing", f"IoError cannot persist onto {work / 'no' / 'd.h5'}: "
                            f"cannot create {work / 'no' / 'd.h5'}.persist-",
                 ": No such file or directory (os error 2)")]
    for line, (what, start, end) in zip(lines, expected):
        assert line.startswith(f"{what}: {start}") and line.endswith(end), line
    assert lines[-1] == "reads: 1"
    assert sorted(p.name for p in entries(work)) == files
