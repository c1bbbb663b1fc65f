"""The array file's rollback journal belongs to one file and to the process
that opened it: a change of directory, a second name for the file, a forked
child or a copy of the store's folder never makes it act on another file,
and whatever lies at the journal's name is refused at once, naming it."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kestrava import IntegrityError, IoError, Store

from conftest import component, entries, hourly, open_in_child


def journal(path):
    return path.parent / (path.name + "-journal")


def series(name, offset):
    return hourly(np.arange(48.0) + offset, name=name)


def make_store(path, names, offset=0.0):
    with Store.create(path, compression="none") as s:
        for i, name in enumerate(names):
            s.add_time_series(i + 1, "Gen", component(), series(name, offset + i))


def contents(path):
    """Name -> values of every series the store at `path` holds."""
    with Store.open(path, read_only=True) as s:
        rows = s.list_metadata()
        read = s.read_by_ids([r["id"] for r in rows])
        return {r["name"]: list(t.data) for r, t in zip(rows, read)}


def expected(names, offset=0.0):
    return {name: list(np.arange(48.0) + offset + i) for i, name in enumerate(names)}


def beside(folder):
    return sorted(p.name for p in entries(folder))


@pytest.fixture
def two_stores(tmp_path, monkeypatch):
    """Two folders, each holding a store named system.h5, the working
    directory in the first."""
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    make_store(a / "system.h5", ["a0", "a1"])
    make_store(b / "system.h5", ["b0", "b1", "b2"], offset=100.0)
    monkeypatch.chdir(a)
    return a, b


def read_only_use(s, move):
    s.list_metadata()
    move()


def committed_add(s, move):
    s.add_time_series(10, "Gen", component(), series("added", 7.0))
    move()
    s.add_time_series(11, "Gen", component(), series("after", 8.0))


def transaction_committed_after_the_move(s, move):
    s.begin_transaction()
    s.add_time_series(10, "Gen", component(), series("added", 7.0))
    move()
    s.add_time_series(11, "Gen", component(), series("after", 8.0))
    s.commit_transaction()


def transaction_open_at_close(s, move):
    s.begin_transaction()
    s.add_time_series(10, "Gen", component(), series("dropped", 7.0))
    move()


USES = {
    "an open that only read": (read_only_use, {}),
    "committed adds": (committed_add, {"added": list(np.arange(48.0) + 7.0),
                                       "after": list(np.arange(48.0) + 8.0)}),
    "a transaction committed after the move": (
        transaction_committed_after_the_move,
        {"added": list(np.arange(48.0) + 7.0), "after": list(np.arange(48.0) + 8.0)}),
    "a transaction left open at close": (transaction_open_at_close, {}),
}


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("how", ["chdir", "rename the folder"])
def test_a_store_opened_by_a_relative_path_stays_itself_when_the_directory_changes(
        two_stores, use, how):
    a, b = two_stores
    other_before = (b / "system.h5").read_bytes()
    work, added = USES[use]

    def move():
        if how == "chdir":
            os.chdir(b)
        else:
            os.rename(a, a.parent / "a-moved")

    s = Store.open("system.h5")
    work(s, move)
    s.close()
    home = a if how == "chdir" else a.parent / "a-moved"
    # The other store, which now answers to the same relative name, is
    # untouched and has no journal; this one holds its own rows.
    assert (b / "system.h5").read_bytes() == other_before
    assert beside(b) == ["system.h5", "system.h5.sqlite"]
    assert contents(home / "system.h5") == {**expected(["a0", "a1"]), **added}
    assert not journal(home / "system.h5").exists()


MAINTENANCE = {
    "compact": ("attached", lambda s: s.compact()),
    "compact, the catalog in memory": ("memory", lambda s: s.compact()),
    "persist_catalog, the catalog in memory": ("memory", lambda s: s.persist_catalog()),
}


@pytest.mark.parametrize("call", list(MAINTENANCE))
def test_a_store_opened_by_a_relative_path_compacts_and_saves_its_own_files_after_a_chdir(
        two_stores, call):
    """A compaction or save rewrites the store's own files where it opened
    them; the store the same relative name leads to after a change of
    directory, and a killed call's temporary beside it, stay as they were."""
    a, b = two_stores
    (b / "system.h5.repack-0123456789abcdef").write_bytes(b"someone else's")
    other = {p.name: p.read_bytes() for p in entries(b)}
    catalog, run = MAINTENANCE[call]
    with Store.open("system.h5", catalog=catalog) as s:
        s.add_time_series(10, "Gen", component(), series("added", 7.0))
        os.chdir(b)
        run(s)
        s.add_time_series(11, "Gen", component(), series("after", 8.0))
        s.persist_catalog()
    assert {p.name: p.read_bytes() for p in entries(b)} == other
    assert beside(a) == ["system.h5", "system.h5.sqlite"]
    assert contents(a / "system.h5") == {**expected(["a0", "a1"]),
                                         "added": list(np.arange(48.0) + 7.0),
                                         "after": list(np.arange(48.0) + 8.0)}


def make_store_in_child(path):
    """A store at `path` holding one series, made by another process (this
    one may hold a store open by that name)."""
    code = textwrap.dedent(f"""
        import datetime as dt
        import numpy as np
        import kestrava
        from kestrava import OwnerCategory, SingleTimeSeries
        start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        with kestrava.Store.create({str(path)!r}, compression="none") as s:
            s.add_time_series(1, "Gen", OwnerCategory.Component,
                              SingleTimeSeries(start, "PT1H", np.arange(48.0) + 500, "o0"))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr


# Each move answers the folder this store's files are in afterwards (when
# they lie there under their names), and the other store's files.

def folder_renamed_and_another_made(tmp_path, a):
    """The store's folder renamed; a new folder under the old name holding a
    store of the same name."""
    os.rename(a, tmp_path / "a-moved")
    a.mkdir()
    make_store_in_child(a / "system.h5")
    return tmp_path / "a-moved", [a / "system.h5", a / "system.h5.sqlite"]


def array_file_renamed_over(tmp_path, a):
    """This store's array file moved aside and another store's renamed into
    its place."""
    make_store(tmp_path / "other.h5", ["o0"], offset=500.0)
    os.rename(a / "system.h5", a / "mine.h5")
    os.rename(tmp_path / "other.h5", a / "system.h5")
    return None, [a / "system.h5", tmp_path / "other.h5.sqlite"]


def catalog_renamed_over(tmp_path, a):
    """Another store's catalog renamed over this store's."""
    make_store(tmp_path / "other.h5", ["o0"], offset=500.0)
    os.rename(tmp_path / "other.h5.sqlite", a / "system.h5.sqlite")
    return None, [tmp_path / "other.h5", a / "system.h5.sqlite"]


OWN_PATH_MOVES = {
    "its folder renamed and another store made under the old name":
        folder_renamed_and_another_made,
    "another store's array file renamed over its array file": array_file_renamed_over,
    "another store's catalog renamed over its catalog": catalog_renamed_over,
}

OWN_PATH_CALLS = {
    "compact": lambda s, path: s.compact(),
    "persist_catalog": lambda s, path: s.persist_catalog(),
    "persist_to its own path": lambda s, path: s.persist_to(path),
}


@pytest.mark.parametrize("move", list(OWN_PATH_MOVES))
@pytest.mark.parametrize("catalog", ["attached", "memory"])
@pytest.mark.parametrize("relative", [True, False], ids=["relative", "absolute"])
@pytest.mark.parametrize("call", list(OWN_PATH_CALLS))
def test_a_save_or_compaction_onto_its_own_path_never_acts_on_what_now_lies_there(
        tmp_path, monkeypatch, call, relative, catalog, move):
    """Where the store's path now leads to other files (its folder renamed,
    another file put in its place), a compaction or save onto that path
    fails with IoError and changes nothing there. Saving an attached
    catalog only flushes the store's own open files."""
    a = tmp_path / "a"
    a.mkdir()
    make_store(a / "system.h5", ["a0", "a1"])
    monkeypatch.chdir(a if relative else tmp_path)
    path = "system.h5" if relative else str(a / "system.h5")
    s = Store.open(path, catalog=catalog)
    s.add_time_series(10, "Gen", component(), series("added", 7.0))
    home, theirs = OWN_PATH_MOVES[move](tmp_path, a)
    before = {p: p.read_bytes() for p in theirs}
    other_files = sorted(p.name for p in entries(a) if p.name.startswith("system.h5"))
    flush_only = catalog == "attached" and call == "persist_catalog"
    if flush_only:
        OWN_PATH_CALLS[call](s, path)
    else:
        with pytest.raises(IoError, match="no longer leads to this store's .*nothing was changed"):
            OWN_PATH_CALLS[call](s, path)
    assert {p: p.read_bytes() for p in theirs} == before
    # No file was made or deleted under the store's names.
    assert sorted(p.name for p in entries(a) if p.name.startswith("system.h5")) == other_files
    # The store goes on, and its own files hold what they held.
    s.add_time_series(11, "Gen", component(), series("after", 8.0))
    s.close()
    assert {p: p.read_bytes() for p in theirs} == before
    if home is not None:
        mine = expected(["a0", "a1"])
        if catalog == "attached":
            mine.update({"added": list(np.arange(48.0) + 7.0),
                         "after": list(np.arange(48.0) + 8.0)})
        assert contents(home / "system.h5") == mine


def test_one_file_has_one_journal_whichever_name_opens_it(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    make_store(real / "s.h5", ["x"])
    (tmp_path / "link").symlink_to(real)
    (tmp_path / "s-link.h5").symlink_to(real / "s.h5")
    with Store.open(tmp_path / "link" / "s.h5") as s:
        s.add_time_series(2, "Gen", component(), series("y", 1.0))
        # The journal lies beside the file itself, where every name finds it.
        assert journal(real / "s.h5").exists()
        assert not journal(tmp_path / "s-link.h5").exists()
        for name in (real / "s.h5", tmp_path / "s-link.h5"):
            assert "in use by another process" in open_in_child(name)
    assert beside(real) == ["s.h5", "s.h5.sqlite"]


WRITER = textwrap.dedent("""
    import sys
    import numpy as np
    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries
    import datetime as dt
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    store = kestrava.Store.open(sys.argv[1])
    for i in range(100000):
        items = [{"owner_id": i * 100 + k, "owner_type": "Gen",
                  "owner_category": OwnerCategory.Component,
                  "time_series": SingleTimeSeries(start, "PT1H", np.arange(8760.0) + i * 100 + k,
                                                  f"w{i}_{k}")}
                 for k in range(8)]
        store.add_time_series_bulk(items)
        print(i, flush=True)
""")


def kill_a_writer(path, after_calls):
    """Runs bulk adds on the store at `path` in a child and kills it with
    SIGKILL once `after_calls` calls returned; answers how many returned."""
    child = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE,
                             text=True)
    done = 0
    for line in child.stdout:
        done = int(line) + 1
        if done >= after_calls:
            break
    child.send_signal(signal.SIGKILL)
    child.wait()
    return done


def check_writer_rows(found, done):
    """The rows of the `done` calls that returned, or of one more, every one
    right."""
    calls = {int(name[1:].split("_")[0]) for name in found if name.startswith("w")}
    assert calls in ({*range(done)}, {*range(done + 1)})
    for name, values in found.items():
        if name.startswith("w"):
            i, k = (int(x) for x in name[1:].split("_"))
            assert values == list(np.arange(8760.0) + i * 100 + k), name


@pytest.mark.parametrize("reopen_as", ["real path", "copy of the folder"])
def test_a_writer_killed_through_a_link_is_recovered_by_the_real_path_or_a_copy(tmp_path,
                                                                               reopen_as):
    real = tmp_path / "real"
    real.mkdir()
    make_store(real / "s.h5", ["x"])
    (tmp_path / "link").symlink_to(real)
    done = kill_a_writer(tmp_path / "link" / "s.h5", 3)
    if reopen_as == "copy of the folder":
        shutil.copytree(real, tmp_path / "copy", symlinks=True)
        path = tmp_path / "copy" / "s.h5"
    else:
        path = real / "s.h5"
    with Store.open(path) as s:
        s.add_time_series(999, "Gen", component(), series("later", 3.0))
    found = contents(path)
    assert found["x"] == expected(["x"])["x"]
    assert found["later"] == list(np.arange(48.0) + 3.0)
    check_writer_rows(found, done)
    assert not journal(path).exists()
    assert contents(tmp_path / "link" / "s.h5") == contents(real / "s.h5")


FORKED = textwrap.dedent("""
    import multiprocessing, os, sys
    import numpy as np
    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries
    import datetime as dt
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    path, how = sys.argv[1], sys.argv[2]
    journal = path + "-journal"

    def series(name, offset):
        return SingleTimeSeries(start, "PT1H", np.arange(48.0) + offset, name)

    def write(store, catalog_only):
        # Instants of its own: its time axis goes to the array file at once.
        stamps = [start + dt.timedelta(minutes=7 * i * i) for i in range(5)]
        try:
            if catalog_only:
                store.set_store_attribute("child", "x")
            else:
                store.add_time_series(
                    77, "Gen", OwnerCategory.Component,
                    kestrava.NonSequentialTimeSeries(stamps, np.arange(5.0), "child"))
        except kestrava.IoError as e:
            sys.exit(0 if "forked" in str(e) else 4)
        sys.exit(3)

    s = kestrava.Store.open(path)
    s.begin_transaction()
    s.add_time_series(2, "Gen", OwnerCategory.Component, series("before", 1.0))
    before = open(journal, "rb").read()
    if how == "multiprocessing with fork":
        child = multiprocessing.get_context("fork").Process(target=len, args=([s],))
        child.start()
        child.join()
        code = child.exitcode
    else:
        pid = os.fork()
        if pid == 0:
            if how == "os.fork, close and sys.exit":
                s.close()
            elif how in ("os.fork and a write", "os.fork and a catalog write"):
                write(s, how == "os.fork and a catalog write")
            sys.exit(0)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    # The parent's journal is as the parent left it, and the parent goes on.
    print(code, open(journal, "rb").read() == before)
    s.add_time_series(3, "Gen", OwnerCategory.Component, series("after", 2.0))
    s.commit_transaction()
    s.close()
""")


@pytest.mark.parametrize("how", ["os.fork and sys.exit", "os.fork, close and sys.exit",
                                 "os.fork and a write", "os.fork and a catalog write",
                                 "multiprocessing with fork"])
def test_a_forked_child_leaves_the_parents_file_and_journal_alone(tmp_path, how):
    path = tmp_path / "s.h5"
    make_store(path, ["x"])
    out = subprocess.run([sys.executable, "-c", FORKED, str(path), how], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True"]
    assert beside(tmp_path) == ["s.h5", "s.h5.sqlite"]
    assert contents(path) == {"x": expected(["x"])["x"], "before": list(np.arange(48.0) + 1.0),
                              "after": list(np.arange(48.0) + 2.0)}


def test_a_forked_childs_close_moves_nothing_into_the_parents_catalog(tmp_path):
    # The parent's commits wait in the catalog's log; the child's close,
    # which moves the log into the catalog in the process that opened the
    # store, leaves the catalog file as it was. (Looked at without opening
    # it: closing a descriptor of it would let go of SQLite's locks.)
    path = tmp_path / "s.h5"
    make_store(path, ["x"])
    s = Store.open(path)
    try:
        s.add_time_series(2, "Gen", component(), series("before", 1.0))
        catalog = tmp_path / "s.h5.sqlite"
        before = os.stat(catalog)
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            s.close()
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        after = os.stat(catalog)
        assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
        s.add_time_series(3, "Gen", component(), series("after", 2.0))
    finally:
        s.close()
    assert contents(path) == {**expected(["x"]), "before": list(np.arange(48.0) + 1.0),
                              "after": list(np.arange(48.0) + 2.0)}


FOLLOWED = textwrap.dedent("""
    import json, os, signal, sys, time
    import numpy as np
    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries
    import datetime as dt
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    path, how = sys.argv[1], sys.argv[2]

    def add(store, name):
        store.add_time_series(5, "Gen", OwnerCategory.Component,
                              SingleTimeSeries(start, "PT1H", np.arange(48.0) + 5.0, name))

    def attempt(call):
        try:
            return ["returned", call()]
        except Exception as e:
            return [type(e).__name__, str(e)]

    def reopened():
        # The child's own store, read-write or read-only.
        with kestrava.Store.open(path, read_only=how == "read-only") as t:
            if how != "read-only":
                add(t, "child")
            return sorted(r["name"] for r in t.list_metadata())

    s = kestrava.Store.open(path)
    parent_closed, child_ready = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        if how == "parent killed":
            # Holds its inherited store while the parent dies.
            time.sleep(120)
            os._exit(0)
        out = {"parent": os.getppid(), "add": attempt(lambda: add(s, "refused")),
               "open while it holds the inherited store": attempt(reopened)}
        s.close()
        out["open while the parent has it"] = attempt(reopened)
        os.write(child_ready[1], b"c")
        os.read(parent_closed[0], 1)
        out["open once the parent closed it"] = attempt(reopened)
        print(json.dumps(out), flush=True)
        sys.exit(0)
    if how == "parent killed":
        print(json.dumps({"child": pid}), flush=True)
        time.sleep(120)
    os.read(child_ready[0], 1)
    s.close()
    os.write(parent_closed[1], b"p")
    os.waitpid(pid, 0)
""")


def forked_child_follows_the_advice(path, how):
    out = subprocess.run([sys.executable, "-c", FOLLOWED, str(path), how], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    kind, message = result["add"]
    parent = result["parent"]
    assert kind == "IoError", message
    assert message == (f"this store was opened by process {parent}, and a process forked from it "
                       "cannot write it; close the store in this process and open it again once "
                       f"process {parent} has closed it")
    # A new handle would be the inherited one, which writes nothing here.
    kind, message = result["open while it holds the inherited store"]
    assert kind == "IoError", message
    assert message == (f"the store at {path} is open in this process through the handle it "
                       f"inherited from process {parent}, which cannot write it; close that "
                       f"handle, then open the store again once process {parent} has closed it")
    # The parent's handle holds the files.
    kind, message = result["open while the parent has it"]
    assert kind == "IoError" and "in use by another process" in message, message
    status, names = result["open once the parent closed it"]
    assert status == "returned", names
    return names


def a_child_that_outlives_its_killed_parent(path, how):
    parent = subprocess.Popen([sys.executable, "-c", FOLLOWED, str(path), how],
                              stdout=subprocess.PIPE, text=True)
    child = json.loads(parent.stdout.readline())["child"]
    try:
        parent.kill()
        parent.wait()
        assert open_in_child(path) == "opened"
    finally:
        os.kill(child, signal.SIGKILL)
        parent.stdout.close()
    return ["x"]


FORK_CASES = {
    "read-write": (forked_child_follows_the_advice, ["child", "x"]),
    "read-only": (forked_child_follows_the_advice, ["x"]),
    "parent killed": (a_child_that_outlives_its_killed_parent, ["x"]),
}


@pytest.mark.parametrize("how", list(FORK_CASES))
def test_a_forked_child_that_closes_the_store_opens_it_once_the_parent_has_closed_it(tmp_path,
                                                                                     how):
    path = tmp_path / "s.h5"
    make_store(path, ["x"])
    run, names = FORK_CASES[how]
    assert run(path, how) == names
    assert not journal(path).exists()
    assert sorted(contents(path)) == names


def fifo(path):
    os.mkfifo(path)


def a_socket(path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(path))


def a_directory(path):
    path.mkdir()


def a_link(path):
    (path.parent / "elsewhere").write_bytes(b"x" * 300)
    path.symlink_to(path.parent / "elsewhere")


def garbage(path):
    path.write_bytes(b"\x5a" * 5000)


HOSTILE = {"a FIFO": (fifo, IoError), "a socket": (a_socket, IoError),
           "a directory": (a_directory, IoError), "a symbolic link": (a_link, IoError),
           "garbage": (garbage, IntegrityError)}


@pytest.mark.parametrize("read_only", [False, True])
@pytest.mark.parametrize("kind", list(HOSTILE))
def test_whatever_lies_at_the_journals_name_is_refused_at_once_naming_it(tmp_path, kind,
                                                                        read_only):
    path = tmp_path / "s.h5"
    make_store(path, ["x"])
    make, error = HOSTILE[kind]
    make(journal(path))
    before = {p.name: (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
              for p in entries(tmp_path)}
    line = open_in_child(path, read_only)
    assert line.startswith(f"{error.__name__} the array file's journal {journal(path)} "), line
    after = {p.name: (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
             for p in entries(tmp_path)}
    assert after == before


RENAMED_THEN_FULL = textwrap.dedent("""
    import json, os, resource, signal, sys
    import numpy as np
    import datetime as dt
    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries

    folder = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    os.chdir(folder)
    store = kestrava.Store.open("a/system.h5")
    os.rename("a", "moved")
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE,
                       (os.path.getsize("moved/system.h5") + 200_000, hard))
    out = {"returned": [], "error": None}
    try:
        for n in range(1000, 1400):
            store.add_time_series(n, "Gen", OwnerCategory.Component,
                                  SingleTimeSeries(start, "PT1H", np.arange(8760.0) + n, f"s{n}"))
            out["returned"].append(n)
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    # The store reads on, from the very file it opened.
    out["names"] = sorted(r["name"] for r in store.list_metadata())
    out["first"] = float(store.read_by_ids([store.list_metadata()[0]["id"]])[0].data[0])
    try:
        store.close()
    except Exception as e:
        out["close"] = type(e).__name__
    print(json.dumps(out))
""")


def test_a_failed_write_after_the_folder_was_renamed_reads_on_from_the_file_it_opened(tmp_path):
    """The store reads its last flush after a failed write from the file it
    opened, through the folder it found at the open, even once that folder
    is renamed; nothing is made at the old name, and everything that returned
    is there when the store is opened at the new one."""
    (tmp_path / "a").mkdir()
    make_store(tmp_path / "a" / "system.h5", ["a0", "a1"])
    run = subprocess.run([sys.executable, "-c", RENAMED_THEN_FULL, str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["error"] and out["error"][0] == "IoError", out
    assert "File too large" in out["error"][1]
    assert out["returned"], out
    assert out["first"] == 0.0
    assert not (tmp_path / "a").exists()
    Store.open(tmp_path / "moved" / "system.h5").close()  # rolls the file back
    reopened = contents(tmp_path / "moved" / "system.h5")
    assert sorted(reopened) == sorted(["a0", "a1"] + [f"s{n}" for n in out["returned"]])
    assert "system.h5-journal" not in beside(tmp_path / "moved")
