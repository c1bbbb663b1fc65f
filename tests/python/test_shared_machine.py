"""A store on a shared machine, used by several users: its files are one unit
of access (whoever may read or write one may read or write the others), and
nothing of a store is ever more readable than the store it came from. The
calls run as other users in forked children (users.py): the owner (uid
1001) and a member (uid 1002) of the group they share (2000), and root
doing maintenance on stores that are not its own."""
import errno
import os
import pathlib
import re
import shutil
import sqlite3
import stat
import tempfile
import time

import numpy as np
import pytest

import kestrava_testing
import users
from kestrava import IoError, Store

from conftest import LOCK_FILE, component, hourly
from users import ACL_XATTR, COLLEAGUE, GROUP, GROUP_OBJ, MASK, MEMBER, NOBODY, OTHER, OWNER, \
    ROOT, STRANGER, USER, USER_OBJ, Child, ChildFailed, acl, acl_of, all_at_once, make_folder, \
    need_root, run_as


@pytest.fixture
def base():
    """A folder under /tmp that every user may enter (pytest's own is root's)."""
    need_root()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrava-users-"))
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def catalog(path):
    return path.parent / (path.name + ".sqlite")


def values(name):
    return np.arange(48.0) + sum(name.encode())


def add(s, name):
    s.add_time_series(1, "Gen", component(), hourly(values(name), name=name))


def make_store(path, names=("s0", "s1")):
    with Store.create(path, compression="none") as s:
        for name in names:
            add(s, name)


def rows_of(s):
    """Every row of the open store `s`, read back: {name: values}."""
    listed = s.list_metadata()
    return {row["name"]: list(t.data)
            for row, t in zip(listed, s.read_by_ids([row["id"] for row in listed]))}


def rows(path):
    with Store.open(path, read_only=True) as s:
        return rows_of(s)


def add_and_read(path, name="later"):
    with Store.open(path) as s:
        add(s, name)
        return rows_of(s)


def expected(*names):
    return {name: list(values(name)) for name in names}


def of_store(folder, name="s.h5"):
    """The files of the store `name` in `folder` and its temporaries, by name."""
    return sorted(n for n in os.listdir(folder)
                  if n == name or n.startswith((name + ".", name + "-")))


def of_each(folder, what, name="s.h5"):
    """`what` ("owner", "group", "mode", or several of them) of each file of
    the store `name` in `folder`, by name."""
    out = {}
    for n in of_store(folder, name):
        st = os.lstat(folder / n)
        got = {"owner": st.st_uid, "group": st.st_gid, "mode": oct(stat.S_IMODE(st.st_mode))}
        out[n] = tuple(got[w] for w in what.split()) if " " in what else got[what]
    return out


def every(folder, value, name="s.h5"):
    return dict.fromkeys(of_store(folder, name), value)


def chgrp(folder, name, group):
    for n in of_store(folder, name):
        os.chown(folder / n, -1, group)


def chmod(folder, name, mode):
    for n in of_store(folder, name):
        os.chmod(folder / n, mode)


def watch_while(child, folder, note):
    """Lets `child` (stopped at a yield) go on, and watches `folder` until it
    answers: `note(name, st)` of each file but the lock file, each time it
    is seen."""
    def look():
        with os.scandir(folder) as found:
            for entry in found:
                if entry.name == LOCK_FILE:
                    continue
                try:
                    note(entry.name, os.lstat(entry.path))
                except FileNotFoundError:
                    continue

    child.go()
    while not child.ready():
        look()
    child.next()
    look()


def widest_modes_while(child, folder):
    """watch_while: the widest mode seen of each file."""
    seen = {}

    def note(name, st):
        seen[name] = seen.get(name, 0) | stat.S_IMODE(st.st_mode)

    watch_while(child, folder, note)
    return seen


# The calls that replace a store's files or make a store from another, on
# the store "s.h5" (a new place is "d.h5" beside it).
def compact(p):
    with Store.open(p) as s:
        add(s, "added")
        s.compact()


def own_path_save(p):
    with Store.open(p, catalog="memory") as s:
        add(s, "added")
        s.persist_to(p)


def persist_catalog(p):
    with Store.open(p, catalog="memory") as s:
        add(s, "added")
        s.persist_catalog()


def persist_to_new_place(p):
    with Store.open(p) as s:
        s.persist_to(p.parent / "d.h5")


def open_copy(p):
    with Store.open_copy(p, p.parent / "d.h5") as s:
        add(s, "added")


def rebuild_catalog(p):
    os.unlink(catalog(p))
    Store.open_without_catalog(p).close()


def overwrite(p):
    with Store.create(p, overwrite=True, compression="none") as s:
        add(s, "added")


REPLACING = {"compact": compact, "own-path save, catalog in memory": own_path_save,
             "persist_catalog, catalog in memory": persist_catalog,
             "create(overwrite=True)": overwrite}
FROM_ANOTHER = {"persist_to a new place": persist_to_new_place, "open_copy": open_copy}


def umask_id(umask):
    return f"umask {umask:03o}"


@pytest.mark.parametrize("call", [*REPLACING.values(), *FROM_ANOTHER.values(), rebuild_catalog],
                         ids=[*REPLACING, *FROM_ANOTHER, "open_without_catalog"])
def test_a_private_store_is_never_readable_by_others_through_any_call(base, call):
    folder = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    chmod(folder, "s.h5", 0o600)

    def body():
        yield "ready"
        call(p)

    child = Child(OWNER, body, umask=0o022)
    assert child.next() == "ready"
    seen = widest_modes_while(child, folder)
    assert {n: oct(m) for n, m in seen.items() if m & ~0o600} == {}
    for name in ("s.h5", "d.h5"):
        assert of_each(folder, "mode", name) == every(folder, "0o600", name)


@pytest.mark.parametrize("call, made", [
    (compact, ["s.h5"]), (own_path_save, ["s.h5", "s.h5.sqlite"]),
    (overwrite, ["s.h5", "s.h5.sqlite"]), (open_copy, ["d.h5", "d.h5.sqlite"]),
], ids=["compact", "own-path save", "create(overwrite=True)", "open_copy"])
def test_setuid_setgid_and_sticky_bits_are_never_copied(base, call, made):
    folder = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    chmod(folder, "s.h5", 0o7640)
    run_as(OWNER, lambda: call(p), umask=0o022)
    assert {n: oct(stat.S_IMODE(os.stat(folder / n).st_mode)) for n in made} == \
        dict.fromkeys(made, "0o640")


def killed_writer(p):
    """Opens the store for writing and adds a series, then waits to be killed
    with the store open."""
    def body():
        with Store.open(p) as s:
            add(s, "added")
            yield "added"
    return body


def kill_a_writer(user, p, umask=0o022):
    writer = Child(user, killed_writer(p), umask=umask)
    assert writer.next() == "added"
    writer.kill()
    assert p.with_name(p.name + "-journal").exists()


@pytest.mark.parametrize("umask", [0o022, 0o077], ids=umask_id)
@pytest.mark.parametrize("call, kept", [
    (compact, ("s0", "s1", "added")), (own_path_save, ("s0", "s1", "added")),
    (persist_catalog, ("s0", "s1", "added")), (overwrite, ("added",)),
    (rebuild_catalog, ()), (kill_a_writer, ("s0", "s1", "added")),
], ids=["compact", "own-path save, catalog in memory", "persist_catalog, catalog in memory",
        "create(overwrite=True)", "open_without_catalog", "a killed writer"])
def test_roots_maintenance_leaves_the_owner_a_store_of_their_own(base, call, kept, umask):
    folder = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o027)
    if call is kill_a_writer:
        kill_a_writer(ROOT, p, umask)
    else:
        run_as(ROOT, lambda: call(p), umask=umask)
    owners = "owner group mode"
    assert of_each(folder, owners) == every(folder, (OWNER.uid, OWNER.gid, "0o640"))
    assert run_as(OWNER, lambda: add_and_read(p)) == expected(*kept, "later")
    assert of_each(folder, owners) == every(folder, (OWNER.uid, OWNER.gid, "0o640"))


def read_only_open(p):
    return rows(p)


def group_store(folder, mode, umask=0o007):
    """The owner's store "s.h5" in `folder`, of group GROUP and mode `mode`."""
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=umask)
    chgrp(folder, "s.h5", GROUP)
    chmod(folder, "s.h5", mode)
    return p


@pytest.mark.parametrize("call, kept", [
    (read_only_open, ("s0", "s1")), (compact, ("s0", "s1", "added")),
    (persist_catalog, ("s0", "s1", "added")), (rebuild_catalog, ()), (overwrite, ("added",)),
], ids=["read-only open", "compact", "persist_catalog, catalog in memory",
        "open_without_catalog", "create(overwrite=True)"])
def test_a_members_call_in_a_group_folder_without_setgid_keeps_the_store_the_groups(base, call,
                                                                                   kept):
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    run_as(MEMBER, lambda: call(p), umask=0o022)
    assert of_each(folder, "group mode") == every(folder, (GROUP, "0o660"))
    assert run_as(OWNER, lambda: add_and_read(p)) == expected(*kept, "later")
    assert of_each(folder, "group mode") == every(folder, (GROUP, "0o660"))


def save_over_from_private_store(p):
    source = p.parent / "private.h5"
    make_store(source, ("s0", "s1", "added"))
    os.chmod(source, 0o600)
    os.chmod(catalog(source), 0o600)
    with Store.open(source) as s:
        s.persist_to(p)


@pytest.mark.parametrize("umask", [0o022, 0o077], ids=umask_id)
@pytest.mark.parametrize("call", [compact, own_path_save, persist_catalog,
                                  save_over_from_private_store],
                         ids=["compact", "own-path save, catalog in memory",
                              "persist_catalog, catalog in memory",
                              "persist_to over it from a private store"])
def test_a_store_shared_with_a_group_stays_the_groups_through_its_owners_calls(base, call,
                                                                                  umask):
    folder = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    p = group_store(folder, 0o640, umask=0o022)
    run_as(OWNER, lambda: call(p), umask=umask)
    assert run_as(MEMBER, lambda: rows(p)) == expected("s0", "s1", "added")
    assert of_each(folder, "group mode") == every(folder, (GROUP, "0o640"))


@pytest.mark.parametrize("umask, mode", [(0o002, "0o664"), (0o007, "0o660")],
                         ids=["umask 002", "umask 007"])
def test_a_store_made_in_a_group_folder_is_one_mode_and_the_groups(base, umask, mode):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=umask)
    assert of_each(folder, "group mode") == {"s.h5": (GROUP, mode), "s.h5.sqlite": (GROUP, mode)}
    assert run_as(MEMBER, lambda: add_and_read(p), umask=umask) == expected("s0", "s1", "later")


def persist_to_from_read_only(p):
    with Store.open(p, read_only=True) as s:
        s.persist_to(p.parent / "d.h5")
    with Store.open(p.parent / "d.h5") as s:
        add(s, "added")


@pytest.mark.parametrize("call", [open_copy, persist_to_from_read_only],
                         ids=["open_copy", "persist_to a new place from a read-only open"])
def test_a_new_store_made_from_a_read_only_one_opens_for_writing(base, call):
    folder = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    chmod(folder, "s.h5", 0o444)
    run_as(OWNER, lambda: call(p), umask=0o022)
    assert of_each(folder, "mode", "d.h5") == {"d.h5": "0o644", "d.h5.sqlite": "0o644"}
    assert run_as(OWNER, lambda: rows(folder / "d.h5")) == expected("s0", "s1", "added")


@pytest.mark.parametrize("folder_mode, writer, reader", [(0o2770, OWNER, MEMBER),
                                                         (0o770, MEMBER, OWNER)],
                         ids=["setgid folder, the member writes next",
                              "folder without setgid, the owner reads next"])
def test_a_killed_writers_journal_never_refuses_the_stores_group(base, folder_mode, writer,
                                                                 reader):
    folder = make_folder(base / "team", ROOT, GROUP, folder_mode)
    p = group_store(folder, 0o660)
    kill_a_writer(writer, p, umask=0o022)
    assert of_each(folder, "mode")["s.h5-journal"] == "0o660"
    assert of_each(folder, "group") == every(folder, GROUP)
    if reader is MEMBER:
        assert run_as(reader, lambda: add_and_read(p)) == expected("s0", "s1", "added", "later")
    else:
        assert run_as(reader, lambda: rows(p)) == expected("s0", "s1", "added")


def test_an_overwrite_another_user_may_not_make_names_the_file_it_met(base):
    # The owner's store in a group folder without setgid, under umask 022:
    # the group may read its files, not write them. Its writer is killed
    # after a flush, so that its logs and journal are there too.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = folder / "b.h5"
    run_as(OWNER, lambda: make_store(p))
    kill_a_writer(OWNER, p)
    before = contents(folder)
    with pytest.raises(ChildFailed) as refused:
        run_as(MEMBER, lambda: overwrite(p))
    assert refused.value.kind == "IoError", refused.value
    assert names(refused.value.message, p), refused.value.message
    assert refused.value.message.endswith("a file protected from writing"), refused.value.message
    assert contents(folder) == before


def holds_for_writing(p):
    def body():
        with Store.open(p):
            yield "open"
    return body


def assert_the_path_lock_keeps_out(holder, other, p, read_only=False):
    """While `holder` has the store at `p` open for writing, `other`'s open
    is refused at the folder's lock file, not at a file of the store."""
    held = Child(holder, holds_for_writing(p))
    try:
        assert held.next() == "open"
        with pytest.raises(ChildFailed) as refused:
            run_as(other, lambda: Store.open(p, read_only=read_only).close())
        assert refused.value.kind == "IoError"
        assert refused.value.message.startswith(
            f"the store at {p} is in use by another process, which holds its lock in "
            f"{p.parent / LOCK_FILE} for writing"), refused.value.message
    finally:
        held.finish()


def roots_first_call(p, how):
    if how == "create":
        Store.create(p.parent / "r.h5").close()
    else:
        Store.open(p, read_only=how == "read-only open").close()


@pytest.mark.parametrize("before", [None, 0o600], ids=["no lock file", "root's lock file"])
@pytest.mark.parametrize("how", ["read-only open", "open for writing", "create"])
@pytest.mark.parametrize("folder_mode, lock_mode", [(0o700, "0o600"), (0o755, "0o644")],
                         ids=["folder 0700", "folder 0755"])
def test_roots_call_in_a_users_folder_leaves_the_lock_file_to_that_user(base, folder_mode,
                                                                         lock_mode, how, before):
    folder = make_folder(base / "home", OWNER, GROUP, folder_mode)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    os.unlink(folder / LOCK_FILE)
    if before is not None:
        os.close(os.open(folder / LOCK_FILE, os.O_CREAT | os.O_WRONLY, before))
        os.chmod(folder / LOCK_FILE, before)
    run_as(ROOT, lambda: roots_first_call(p, how))
    lock = os.stat(folder / LOCK_FILE)
    assert (lock.st_uid, lock.st_gid, oct(stat.S_IMODE(lock.st_mode))) == \
        (OWNER.uid, GROUP, lock_mode)
    assert_the_path_lock_keeps_out(OWNER, OWNER, p)


def test_a_members_lock_file_in_a_group_folder_without_setgid_locks_for_the_group(base):
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = folder / "m.h5"
    run_as(MEMBER, lambda: make_store(p))
    lock = os.stat(folder / LOCK_FILE)
    assert (lock.st_gid, oct(stat.S_IMODE(lock.st_mode))) == (GROUP, "0o660")
    assert_the_path_lock_keeps_out(MEMBER, OWNER, p, read_only=True)


# Lock files that the folder's group cannot open, as an older build or a
# call killed before the lock file had its access left them.
SHUT_LOCK_FILES = {"an older build's, made under umask 077": (GROUP, 0o600),
                   "left in its maker's group": (OWNER.gid, 0o660)}


@pytest.mark.parametrize("mender", [OWNER, ROOT], ids=["its owner's", "root's"])
@pytest.mark.parametrize("group, mode", SHUT_LOCK_FILES.values(), ids=SHUT_LOCK_FILES.keys())
def test_a_lock_file_the_group_cannot_open_is_mended_by_the_next_call_of_its_owner_or_root(
        base, group, mode, mender):
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    lock = folder / LOCK_FILE
    os.chown(lock, OWNER.uid, group)
    os.chmod(lock, mode)
    # A member's call cannot mend it, and goes on without the path lock.
    assert run_as(MEMBER, lambda: rows(p)) == expected("s0", "s1")
    assert not run_as(MEMBER, lambda: may_open_for_writing(lock))
    run_as(mender, lambda: rows(p))
    st = os.stat(lock)
    assert (st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))) == (OWNER.uid, GROUP, "0o660")
    assert_the_path_lock_keeps_out(OWNER, MEMBER, p, read_only=True)


def contents(folder):
    return {n: (folder / n).read_bytes() for n in sorted(os.listdir(folder)) if n != LOCK_FILE}


@pytest.mark.parametrize("folder_mode, array_mode, catalog_mode, user", [
    (0o755, 0o644, 0o444, OWNER), (0o2770, 0o660, 0o640, MEMBER)],
    ids=["the owner's read-only catalog", "a catalog the group may only read"])
def test_a_catalog_that_cannot_be_written_is_refused_at_the_open_with_nothing_changed(
        base, folder_mode, array_mode, catalog_mode, user):
    folder = make_folder(base / "home", OWNER, GROUP, folder_mode)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p))
    os.chmod(p, array_mode)
    os.chmod(catalog(p), catalog_mode)
    before = contents(folder)
    with pytest.raises(ChildFailed) as refused:
        run_as(user, lambda: add_and_read(p))
    assert refused.value.kind == "IoError"
    assert str(catalog(p)) in refused.value.message, refused.value.message
    assert contents(folder) == before
    assert run_as(user, lambda: rows(p)) == expected("s0", "s1")


def copy_to_member_folder(p):
    """A copy of the store at `p` into a folder of the member's own."""
    with Store.open_copy(p, p.parent.parent / "mine" / "d.h5"):
        pass


@pytest.mark.parametrize("unreadable, call", [
    (".sqlite", rows), (".sqlite", add_and_read), (".sqlite-wal", rows),
    (".sqlite", copy_to_member_folder), (".sqlite-wal", copy_to_member_folder)],
    ids=["catalog, read-only", "catalog, for writing", "a killed writer's log, read-only",
         "catalog, copied", "a killed writer's log, copied"])
def test_a_catalog_or_log_the_user_may_not_open_is_named(base, unreadable, call):
    # SQLite's own account ("unable to open database file") names no file.
    folder = make_folder(base / "home", OWNER, GROUP, 0o2770)
    make_folder(base / "mine", MEMBER, MEMBER.gid, 0o755)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    if unreadable == ".sqlite-wal":
        kill_a_writer(OWNER, p, umask=0o002)
        assert os.path.getsize(folder / (p.name + unreadable)) > 0
    os.chmod(folder / (p.name + unreadable), 0o600)
    before = contents(folder)
    with pytest.raises(ChildFailed) as refused:
        run_as(MEMBER, lambda: call(p))
    assert refused.value.kind == "IoError", refused.value
    assert str(folder / (p.name + unreadable)) + " for " in refused.value.message, refused.value
    assert contents(folder) == before
    assert [n for n in os.listdir(base / "mine") if n != LOCK_FILE] == []


def sqlite_read(p, writable=False):
    """A read of the catalog with Python's own sqlite3, read-only, as any
    SQLite program may read it; it leaves the catalog's logs behind. A
    connection that may write (`writable`) moves a log into the catalog
    and takes it away as it closes last."""
    conn = sqlite3.connect(catalog(p)) if writable else \
        sqlite3.connect(f"file:{catalog(p)}?mode=ro", uri=True)
    try:
        return conn.execute("SELECT count(*) FROM time_series_associations").fetchone()[0]
    finally:
        conn.close()


def read_into_memory(p):
    with Store.open(p, read_only=True, catalog="memory") as s:
        return rows_of(s)


def own_path_save_and_read(p):
    own_path_save(p)
    return rows(p)


MEMBERS_READS = {"read-only open": read_only_open,
                 "read-only open, catalog in memory": read_into_memory,
                 "sqlite3, mode=ro": sqlite_read}
# (the folder's owner, group and mode, the umask the owner made the store under)
SHARED_FOLDERS = {
    "setgid group folder, store 0644": ((ROOT, GROUP, 0o2770), 0o022),
    "setgid group folder, store 0640": ((ROOT, GROUP, 0o2770), 0o027),
    "folder without setgid, store 0664 of the owner's own group": ((ROOT, GROUP, 0o770), 0o002),
}


@pytest.mark.parametrize("owners_call, kept", [
    (add_and_read, ("s0", "s1", "later")), (own_path_save_and_read, ("s0", "s1", "added"))],
    ids=["then the owner adds", "then the owner saves onto its own path"])
@pytest.mark.parametrize("folder_is, umask", SHARED_FOLDERS.values(), ids=SHARED_FOLDERS.keys())
@pytest.mark.parametrize("members_read", MEMBERS_READS.values(), ids=MEMBERS_READS.keys())
def test_a_members_read_never_shuts_the_owner_out(base, members_read, folder_is, umask,
                                                 owners_call, kept):
    folder = make_folder(base / "team", *folder_is)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=umask)
    before = of_each(folder, "owner group mode")
    run_as(MEMBER, lambda: members_read(p), umask=0o022)
    if members_read is not sqlite_read:
        # A reader of kestrava makes nothing beside the store.
        assert of_each(folder, "owner group mode") == before
    assert run_as(OWNER, lambda: owners_call(p), umask=umask) == expected(*kept)
    assert of_each(folder, "owner group mode") == before


def test_a_log_holding_commits_the_writer_may_not_write_is_refused_naming_it(base):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o022)
    kill_a_writer(OWNER, p)
    wal = folder / "s.h5.sqlite-wal"
    assert os.path.getsize(wal) > 0
    os.chown(wal, MEMBER.uid, -1)
    before = contents(folder)
    with pytest.raises(ChildFailed) as refused:
        run_as(OWNER, lambda: add_and_read(p))
    assert refused.value.kind == "IoError"
    assert f"cannot open the catalog's log {wal} for writing" in refused.value.message
    assert "holds commits" in refused.value.message, refused.value.message
    assert contents(folder) == before
    # Read as it stands, through the log, by anyone who may read it.
    assert run_as(MEMBER, lambda: rows(p)) == expected("s0", "s1", "added")
    os.chown(wal, OWNER.uid, -1)
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "added", "later")


def test_a_writer_gives_logs_its_users_other_programs_made_the_catalogs_access(base):
    # In a folder without setgid, the member's own SQLite program made the
    # logs with the member's own group: what the member's writer commits
    # there must stay the store's group's to write.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    run_as(MEMBER, lambda: sqlite_read(p), umask=0o002)
    logs = ("s.h5.sqlite-wal", "s.h5.sqlite-shm")
    assert {n: of_each(folder, "group")[n] for n in logs} == dict.fromkeys(logs, MEMBER.gid)
    writer = Child(MEMBER, holds_for_writing(p), umask=0o002)
    try:
        assert writer.next() == "open"
        assert {n: of_each(folder, "group mode")[n] for n in logs} == \
            dict.fromkeys(logs, (GROUP, "0o660"))
    finally:
        writer.finish()


def held_by_sqlite(p, commits=False):
    """Holds a sqlite3 connection to the catalog open, as another program
    reading it does (read-only), or one that wrote to it (`commits`: its
    log then holds a commit), until told to go on."""
    if commits:
        conn = sqlite3.connect(catalog(p))
        conn.execute("PRAGMA user_version = 7")
    else:
        conn = sqlite3.connect(f"file:{catalog(p)}?mode=ro", uri=True)
    conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
    yield "open"
    conn.close()


@pytest.mark.parametrize("commits", [False, True], ids=["reading", "having written"])
def test_another_programs_connection_to_the_catalog_keeps_a_writer_out(base, commits):
    # A catalog the member may write, in a folder without setgid: the
    # member's logs are of the member's own group, which the owner may not
    # write.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o664)
    reader = Child(MEMBER, lambda: (yield from held_by_sqlite(p, commits)))
    try:
        assert reader.next() == "open"
        if commits:
            # The member may write the catalog: its log is the member's.
            assert os.path.getsize(folder / "s.h5.sqlite-wal") > 0
        with pytest.raises(ChildFailed) as refused:
            run_as(OWNER, lambda: add_and_read(p))
        assert refused.value.kind == "IoError"
        assert f"the store at {p} is in use by another process, which has its catalog" in \
            refused.value.message, refused.value.message
    finally:
        reader.finish()
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "later")


def accesses_while(child, folder, names):
    """watch_while: every (group, mode) seen of each of `names`."""
    seen = {}

    def note(name, st):
        if name in names:
            seen.setdefault(name, set()).add((st.st_gid, oct(stat.S_IMODE(st.st_mode))))

    watch_while(child, folder, note)
    return seen


def after_go(call):
    def body(p):
        yield "ready"
        return call(p)
    return body


@pytest.mark.parametrize("call, made", [
    (read_only_open, False), (read_into_memory, False), (add_and_read, True),
    (own_path_save, True)],
    ids=["read-only open", "read-only open, catalog in memory", "open for writing",
         "own-path save, catalog in memory"])
def test_the_catalogs_logs_are_made_open_only_to_the_stores_users(base, call, made):
    # In a folder without setgid, a new file takes its maker's own group:
    # SQLite's logs would be the member's group's to read, at first or for
    # good.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    logs = ("s.h5.sqlite-wal", "s.h5.sqlite-shm", "s.h5.sqlite-journal")
    child = Child(MEMBER, lambda: (yield from after_go(call)(p)), umask=0o022)
    assert child.next() == "ready"
    seen = accesses_while(child, folder, logs)
    if not made:
        assert seen == {}
        return
    assert seen, "the writer made no log"
    for name, accesses in seen.items():
        for group, mode in accesses:
            assert int(mode, 8) & ~0o660 == 0, (name, accesses)
            assert group == GROUP or int(mode, 8) & 0o077 == 0, (name, accesses)


# The store's own user may read and write, so may the stranger the ACL
# names; its group, which the mask would let in, may not.
SHARED_WITH_A_STRANGER = acl((USER_OBJ, 6), (USER, 6, STRANGER.uid), (GROUP_OBJ, 0), (MASK, 6),
                             (OTHER, 0))


def give_acl(folder, value, name="s.h5"):
    """Gives each file of the store `name` in `folder` the access ACL
    `value`; skips where the file system keeps no ACLs."""
    for n in of_store(folder, name):
        try:
            os.setxattr(folder / n, ACL_XATTR, value)
        except OSError as e:
            if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                pytest.skip("this file system keeps no ACLs")
            raise


def store_shared_through_an_acl(base):
    """The owner's store "s.h5" of group GROUP, in a group folder the
    stranger may pass through, shared through SHARED_WITH_A_STRANGER."""
    folder = make_folder(base / "team", ROOT, GROUP, 0o2771)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o007)
    give_acl(folder, SHARED_WITH_A_STRANGER)
    return folder, p


def compact_in_memory(p):
    with Store.open(p, catalog="memory") as s:
        add(s, "added")
        s.compact()


@pytest.mark.parametrize("call", [compact, compact_in_memory, own_path_save, persist_catalog],
                         ids=["compact", "compact, catalog in memory",
                              "own-path save, catalog in memory",
                              "persist_catalog, catalog in memory"])
def test_a_store_shared_through_an_acl_keeps_it_through_its_owners_calls(base, call):
    folder, p = store_shared_through_an_acl(base)
    run_as(OWNER, lambda: call(p), umask=0o002)
    assert {n: acl_of(folder / n) for n in of_store(folder)} == \
        every(folder, SHARED_WITH_A_STRANGER)
    assert of_each(folder, "group mode") == every(folder, (GROUP, "0o660"))
    with pytest.raises(ChildFailed) as refused:
        run_as(MEMBER, lambda: rows(p))
    assert refused.value.kind == "IoError", refused.value
    assert run_as(STRANGER, lambda: rows(p)) == expected("s0", "s1", "added")


# ACLs whose mask cuts what they name: one the kernel reads as it stands
# (the stranger may only read), and one whose mask is empty, which the kernel
# ignores for the file's bits: named users get what others get, the owning
# group nothing.
MASKED_ACLS = {
    "a mask narrower than its entries": acl((USER_OBJ, 6), (USER, 6, STRANGER.uid),
                                            (GROUP_OBJ, 4), (MASK, 4), (OTHER, 6)),
    "an empty mask": acl((USER_OBJ, 6), (USER, 6, STRANGER.uid), (GROUP_OBJ, 4), (MASK, 0),
                         (OTHER, 6)),
}


def what_each_may_do_with(folder, names, users=(OWNER, MEMBER, COLLEAGUE, STRANGER, NOBODY)):
    """What each of `users` may do with each of `names` in `folder`, as the
    system answers it to that user: {user: {name: "rw"}}."""
    def may():
        return {n: "".join(c for c, how in (("r", os.R_OK), ("w", os.W_OK))
                           if os.access(folder / n, how))
                for n in names}
    return {user.name: run_as(user, may) for user in users}


@pytest.mark.parametrize("value", MASKED_ACLS.values(), ids=MASKED_ACLS.keys())
def test_the_logs_of_a_writer_that_is_not_the_owner_have_the_catalogs_access(base, value):
    # Nobody writes the owner's store as "others": the logs it makes are
    # its own, the owner's access carried over to a named entry, and
    # SQLite's own open of them must not rewrite that.
    folder = make_folder(base / "open", ROOT, ROOT.gid, 0o777)
    p = group_store(folder, 0o666)
    give_acl(folder, value)
    logs = ["s.h5.sqlite-wal", "s.h5.sqlite-shm"]
    writer = Child(NOBODY, holds_for_writing(p))
    try:
        assert writer.next() == "open"
        assert {n: of_each(folder, "owner")[n] for n in logs} == dict.fromkeys(logs, NOBODY.uid)
        may = what_each_may_do_with(folder, ["s.h5.sqlite", *logs])
    finally:
        writer.finish()
    for user, access in may.items():
        assert access == dict.fromkeys(access, access["s.h5.sqlite"]), (user, access)
    assert may[OWNER.name]["s.h5.sqlite"] == "rw"
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "later")


def test_a_copy_of_a_store_shared_through_an_acl_keeps_it_no_wider(base):
    folder, p = store_shared_through_an_acl(base)
    run_as(OWNER, lambda: open_copy(p), umask=0o002)
    assert of_each(folder, "group mode", "d.h5") == every(folder, (GROUP, "0o660"), "d.h5")
    assert {n: acl_of(folder / n) for n in of_store(folder, "d.h5")} == \
        every(folder, SHARED_WITH_A_STRANGER, "d.h5")
    with pytest.raises(ChildFailed):
        run_as(MEMBER, lambda: rows(folder / "d.h5"))
    assert run_as(STRANGER, lambda: rows(folder / "d.h5")) == expected("s0", "s1", "added")


# Stores that another user than their owner replaces: the owner keeps its
# access, and so does everyone else, however each half is owned afterwards.
def shared_with_a_colleague(base):
    """The owner's store, made under umask 002 in a setgid group folder and
    shared with the colleague alone: the member, of the same group, is kept
    out."""
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    give_acl(folder, acl((USER_OBJ, 6), (USER, 6, COLLEAGUE.uid), (GROUP_OBJ, 0), (MASK, 6),
                         (OTHER, 4)))
    return p


def of_a_group_the_owner_is_not_in(base):
    """The owner's store without an ACL, in its own folder of the member's
    own group, which the owner is not in: only its owner entry lets the
    owner write."""
    folder = make_folder(base / "home", OWNER, MEMBER.gid, 0o2775)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    return p


def shared_with_a_stranger_outside_its_group(base):
    """The owner's store, which its group may read, shared with the
    stranger, who is not in the group, in a folder without setgid: the
    stranger's files take the stranger's own group."""
    folder = make_folder(base / "open", ROOT, ROOT.gid, 0o777)
    p = group_store(folder, 0o640, umask=0o002)
    give_acl(folder, acl((USER_OBJ, 6), (USER, 6, STRANGER.uid), (GROUP_OBJ, 4), (MASK, 6),
                         (OTHER, 0)))
    return p


REPLACED_BY_ANOTHER = {
    # (how the store is made, who replaces its files, who is kept out)
    "shared through an ACL with a member, who replaces it": (shared_with_a_colleague, COLLEAGUE,
                                                             MEMBER),
    "no ACL, replaced by a member of a group the owner is not in": (
        of_a_group_the_owner_is_not_in, MEMBER, None),
    "shared through an ACL with a stranger, whose group it cannot keep": (
        shared_with_a_stranger_outside_its_group, STRANGER, None),
}


def what_each_may_do(p, users=(OWNER, COLLEAGUE, MEMBER, STRANGER)):
    """What each of `users` may do with each half of the store at `p`, as
    the system answers it to that user: {user: {file: "rw"}}."""
    def may():
        return {n: "".join(c for c, how in (("r", os.R_OK), ("w", os.W_OK))
                           if os.access(p.parent / n, how))
                for n in (p.name, catalog(p).name)}
    return {user.name: run_as(user, may) for user in users}


def called_by(call):
    def by(user, p):
        run_as(user, lambda: call(p), umask=0o022)
    return by


# What the other user does: replace the store's files, or leave a journal
# and a log with commits beside them.
BY_ANOTHER = {"compact": called_by(compact), "compact, catalog in memory":
              called_by(compact_in_memory),
              "own-path save, catalog in memory": called_by(own_path_save),
              "persist_catalog, catalog in memory": called_by(persist_catalog),
              "a killed writer": kill_a_writer}


@pytest.mark.parametrize("by", BY_ANOTHER.values(), ids=BY_ANOTHER.keys())
@pytest.mark.parametrize("make, replacer, kept_out", REPLACED_BY_ANOTHER.values(),
                         ids=REPLACED_BY_ANOTHER.keys())
def test_a_store_replaced_by_another_user_keeps_every_users_access(base, make, replacer,
                                                                   kept_out, by):
    p = make(base)
    before = what_each_may_do(p)
    by(replacer, p)
    assert replacer.uid in of_each(p.parent, "owner").values()
    assert what_each_may_do(p) == before
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "added", "later")
    assert run_as(replacer, lambda: add_and_read(p, "again")) == \
        expected("s0", "s1", "added", "later", "again")
    if kept_out:
        with pytest.raises(ChildFailed) as refused:
            run_as(kept_out, lambda: rows(p))
        assert refused.value.kind == "IoError", refused.value
    assert what_each_may_do(p) == before


# ACLs that the kernel reads otherwise than their entries look: one whose
# mask (the group bits, as `chmod g-rwx` leaves them) is empty counts for
# nothing, so the stranger it names reads and writes as others do, and the
# group may do nothing; one whose mask is narrower than its entries lets
# each named user and group, and the group, only read.
EMPTY_MASK = acl((USER_OBJ, 6), (USER, 6, STRANGER.uid), (GROUP_OBJ, 4), (MASK, 0), (OTHER, 6))
NARROW_MASK = acl((USER_OBJ, 6), (USER, 6, STRANGER.uid), (GROUP_OBJ, 6), (MASK, 4), (OTHER, 6))

READ_AS_THE_KERNEL_READS_IT = {
    # (the store's ACL, who replaces its files)
    "an empty mask, by the user it names": (EMPTY_MASK, STRANGER),
    "an empty mask, by another user": (EMPTY_MASK, NOBODY),
    "a mask narrower than its entries, by another user": (NARROW_MASK, NOBODY),
}
EVERY_USER = (OWNER, MEMBER, COLLEAGUE, STRANGER, NOBODY)


def opens_of_each(p, users=EVERY_USER):
    """What each of `users` may open each file of the store at `p` for, as
    the kernel answers its opens: {user: {file: "r w rw", as far as it may}}."""
    def opens():
        allowed = {}
        for n in of_store(p.parent, p.name):
            got = []
            for how, flags in (("r", os.O_RDONLY), ("w", os.O_WRONLY), ("rw", os.O_RDWR)):
                try:
                    os.close(os.open(p.parent / n, flags))
                    got.append(how)
                except PermissionError:
                    pass
            allowed[n] = " ".join(got)
        return allowed
    return {user.name: run_as(user, opens) for user in users}


@pytest.mark.parametrize("by", BY_ANOTHER.values(), ids=BY_ANOTHER.keys())
@pytest.mark.parametrize("value, replacer", READ_AS_THE_KERNEL_READS_IT.values(),
                         ids=READ_AS_THE_KERNEL_READS_IT.keys())
def test_an_acl_the_kernel_reads_otherwise_than_it_looks_keeps_every_users_access(
        base, value, replacer, by):
    # A folder every user may write, without setgid: the replacer's files
    # keep its own group, and the store's is carried over too.
    folder = make_folder(base / "open", ROOT, ROOT.gid, 0o777)
    p = group_store(folder, 0o660)
    give_acl(folder, value)
    before = opens_of_each(p)
    by(replacer, p)
    owners = of_each(folder, "owner")
    assert replacer.uid in owners.values()
    # Each file as the half of the store it belongs to was (a log as the
    # catalog, a journal as the array file); the replacer's own, to it.
    for user, opened in opens_of_each(p).items():
        for name, how in opened.items():
            half = catalog(p).name if name.startswith(catalog(p).name) else p.name
            want = "r w rw" if user == replacer.name and owners[name] == replacer.uid else \
                before[user][half]
            assert how == want, (user, name, how, want)
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "added", "later")


def held_open(p):
    """Holds the store at `p` open read-only until told to go on."""
    with Store.open(p, read_only=True) as s:
        rows_of(s)
        yield "open"


RACERS = 4
ROUNDS = 5


def racer(p, me):
    """A create at `p` that starts when the test says go."""
    def body():
        yield "ready"
        with Store.create(p, compression="none") as s:
            add(s, f"by {me}")
        return "returned"
    return body


def a_lock_file_of_another_user(folder):
    lock = folder / LOCK_FILE
    os.close(os.open(lock, os.O_CREAT | os.O_WRONLY, 0o600))
    os.chown(lock, STRANGER.uid, STRANGER.gid)
    os.chmod(lock, 0o600)


RACES = {
    # (the folder's owner, group and mode, what is put in it first, the racers)
    "with the path lock": ((OWNER, OWNER.gid, 0o755), None, [OWNER]),
    "a lock file the users cannot open": ((ROOT, ROOT.gid, 0o777), a_lock_file_of_another_user,
                                          [OWNER, MEMBER]),
    "a group folder without setgid": ((ROOT, GROUP, 0o770), None, [OWNER, MEMBER]),
}


@pytest.mark.parametrize("folder_is, prepare, users", RACES.values(), ids=RACES.keys())
def test_of_several_creates_at_one_path_at_once_exactly_one_returns(base, folder_is, prepare,
                                                                    users):
    for round_ in range(ROUNDS):
        folder = make_folder(base / f"round{round_}", *folder_is)
        if prepare:
            prepare(folder)
        p = folder / "s.h5"
        outcomes = all_at_once([(users[i % len(users)], racer(p, i)) for i in range(RACERS)],
                               umask=0o002)
        kinds = sorted(o.split(":")[0] for o in outcomes)
        assert kinds == ["StoreExistsError"] * (RACERS - 1) + ["returned"], outcomes
        winner = outcomes.index("returned")
        assert run_as(ROOT, lambda: list(rows(p))) == [f"by {winner}"]


def names(message, path):
    """Whether `message` names `path` itself, not only as the start of a
    temporary's name."""
    return re.search(re.escape(str(path)) + r"(?![\w.-])", message) is not None


@pytest.mark.parametrize("how", ["persist_to a new name", "persist_to over a store",
                                 "open_copy"])
def test_a_refused_save_into_a_read_only_folder_names_its_destination(base, how):
    home = make_folder(base / "home", OWNER, OWNER.gid, 0o755)
    locked = make_folder(base / "locked", OWNER, OWNER.gid, 0o755)
    p, dest = home / "s.h5", locked / "d.h5"
    run_as(OWNER, lambda: make_store(p))
    if how == "persist_to over a store":
        run_as(OWNER, lambda: make_store(dest, ("old",)))
    os.chmod(locked, 0o555)

    def call():
        if how == "open_copy":
            Store.open_copy(p, dest).close()
        else:
            with Store.open(p) as s:
                s.persist_to(dest)

    with pytest.raises(ChildFailed) as refused:
        run_as(OWNER, call)
    assert refused.value.kind == "IoError"
    assert names(refused.value.message, dest), refused.value.message


# --- Another program at the catalog while a writer readies its logs -------------

def members_session(p):
    """Another program's session at the catalog, as Python's sqlite3 runs one
    (waiting up to 10 s for a busy catalog): it opens the catalog, reads in
    a transaction, says so with the connection still open, and closes it
    when told, last of all."""
    yield "ready"
    conn = sqlite3.connect(catalog(p), timeout=10)
    try:
        conn.execute("BEGIN")
        count = conn.execute("SELECT count(*) FROM time_series_associations").fetchone()[0]
        conn.execute("COMMIT")
        yield count
    finally:
        conn.close()
    return "closed"


def writer_pausing_at(p, stages):
    """The owner's open for writing that adds "later", stopped at each of
    `stages` of readying the catalog's logs (kestrava_testing's steps)."""
    def body():
        kestrava_testing.on_catalog_log_step(
            lambda stage: users.pause(stage) if stage in stages else None)
        return add_and_read(p)
    return body


def store_with_a_members_logs(base):
    """The owner's 0664 store of the group in a folder without setgid,
    beside the empty "-wal" and "-shm" of the member's own group that a
    member's SQLite read left: logs the owner may not write."""
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o664)
    run_as(MEMBER, lambda: sqlite_read(p))
    assert of_each(folder, "owner")["s.h5.sqlite-wal"] == MEMBER.uid
    return p


@pytest.mark.parametrize("stages", [("alone", "readied", "shared"), ("shared",)],
                         ids=["while the writer holds the catalog alone",
                              "once the writer let others in"])
def test_another_program_opening_the_catalog_as_a_writer_takes_its_logs_loses_nothing(base,
                                                                                   stages):
    p = store_with_a_members_logs(base)
    writer = Child(OWNER, writer_pausing_at(p, stages), umask=0o002)
    session = Child(MEMBER, lambda: (yield from members_session(p)), umask=0o002)
    try:
        assert session.next() == "ready"
        for stage in stages[:-1]:
            assert writer.next() == stage
            if stage == stages[0]:
                session.go()
            # SQLite's own lock keeps the other program out meanwhile.
            time.sleep(0.3)
            assert not session.ready()
            writer.go()
        assert writer.next() == stages[-1]
        if len(stages) == 1:
            session.go()
        # In, with the writer's logs, and still connected.
        assert session.next() == 2
        writer.go()
        assert writer.next() == expected("s0", "s1", "later")
        assert session.finish() == "closed"
    finally:
        writer.kill()
        session.kill()
    assert run_as(OWNER, lambda: rows(p)) == expected("s0", "s1", "later")


def sqlite_reader_until(stop, p):
    """Another user's SQLite program reading the catalog again and again
    (mode=ro, every few milliseconds) until the file `stop` is there: how
    many reads it made."""
    yield "ready"
    reads = 0
    while not os.path.exists(stop):
        sqlite_read(p)
        reads += 1
        time.sleep(0.005)
    return reads


def test_a_writer_beside_a_sqlite_reader_in_a_loop_returns_or_is_in_use(base):
    p = store_with_a_members_logs(base)
    stop = base / "stop"
    reader = Child(MEMBER, lambda: (yield from sqlite_reader_until(stop, p)))

    def writes():
        outcomes = []
        for i in range(40):
            try:
                with Store.open(p) as s:
                    add(s, f"w{i}")
                outcomes.append(f"w{i}")
            except IoError as e:
                assert "in use" in str(e), e
                outcomes.append("in use")
        return outcomes

    try:
        assert reader.next() == "ready"
        reader.go()
        outcomes = run_as(OWNER, writes, umask=0o002)
    finally:
        stop.touch()
    assert reader.next() > 0
    added = [o for o in outcomes if o != "in use"]
    assert added, outcomes
    assert run_as(OWNER, lambda: rows(p)) == expected("s0", "s1", *added)


def store_with_a_killed_writers_log(base):
    """The owner's store in a setgid group folder, beside the "-wal" holding
    the commits of the owner's writer that was killed: (folder, path)."""
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    kill_a_writer(OWNER, p, umask=0o002)
    assert os.path.getsize(folder / "s.h5.sqlite-wal") > 0
    return folder, p


def reading_in_a_transaction(p):
    """Another user's SQLite program (mode=ro) that reads the catalog in a
    transaction it holds until told to go on."""
    yield "ready"
    conn = sqlite3.connect(f"file:{catalog(p)}?mode=ro", uri=True, timeout=10)
    try:
        conn.execute("BEGIN")
        conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
        yield "reading"
        conn.execute("COMMIT")
    finally:
        conn.close()
    return "closed"


def test_persist_catalog_beside_a_reader_is_in_use_keeps_the_store_open_and_loses_nothing(
        base):
    # A killed writer's commits in the log, which the save moves into the
    # catalog first: the reader keeps them there.
    folder, p = store_with_a_killed_writers_log(base)

    def saves():
        with Store.open(p, catalog="memory") as s:
            add(s, "in memory")
            yield "open"
            try:
                s.persist_catalog()
                first = "returned"
            except IoError as e:
                first = str(e)
            yield first
            s.persist_catalog()
            return rows_of(s)

    reader = Child(MEMBER, lambda: (yield from reading_in_a_transaction(p)))
    owner = Child(OWNER, saves, umask=0o002)
    try:
        assert reader.next() == "ready"
        reader.go()
        assert reader.next() == "reading"
        assert owner.next() == "open"
        owner.go()
        refused = owner.next()
        assert refused.startswith(f"the store at {p} is in use by another process, which is "
                                  f"reading its catalog {catalog(p)} (process {reader.pid})"), \
            refused
        assert reader.finish() == "closed"
        assert owner.finish() == expected("s0", "s1", "added", "in memory")
    finally:
        reader.kill()
        owner.kill()
    assert run_as(MEMBER, lambda: rows(p)) == expected("s0", "s1", "added", "in memory")


def test_a_writer_beside_a_reader_of_a_catalog_in_rollback_mode_is_told_it_reads(base):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    conn = sqlite3.connect(catalog(p))
    assert conn.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
    conn.close()
    reader = Child(MEMBER, lambda: (yield from reading_in_a_transaction(p)))
    try:
        assert reader.next() == "ready"
        reader.go()
        assert reader.next() == "reading"
        with pytest.raises(ChildFailed) as refused:
            run_as(OWNER, lambda: add_and_read(p), umask=0o002)
        assert refused.value.kind == "IoError"
        assert refused.value.message.startswith(
            f"the store at {p} is in use by another process, which is reading its catalog "
            f"{catalog(p)} (process {reader.pid})"), refused.value.message
        assert reader.finish() == "closed"
    finally:
        reader.kill()
    assert run_as(OWNER, lambda: add_and_read(p), umask=0o002) == expected("s0", "s1", "later")


def stock_writer_killed_mid_transaction(p):
    """The owner's SQLite program that puts the catalog into rollback mode
    and is killed in a transaction whose pages it had begun to write into
    the catalog: a hot journal beside it."""
    def body():
        conn = sqlite3.connect(catalog(p), isolation_level=None)
        assert conn.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
        conn.execute("PRAGMA cache_size=1")
        conn.execute("BEGIN")
        conn.execute("CREATE TABLE filler (x)")
        for _ in range(400):
            conn.execute("INSERT INTO filler VALUES (?)", (b"x" * 1000,))
        users.stop("killed")
    return body


def assert_the_stock_writer_is_rolled_back(p):
    """The journal of stock_writer_killed_mid_transaction is gone, and its
    transaction with it."""
    assert not p.with_name(p.name + ".sqlite-journal").exists()
    conn = sqlite3.connect(catalog(p))
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'filler'"
                            ).fetchone()[0] == 0
    finally:
        conn.close()


def test_a_hot_journal_another_users_program_left_is_rolled_back_by_the_next_writer(base):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    assert run_as(OWNER, stock_writer_killed_mid_transaction(p), umask=0o002) == "killed"
    journal = folder / "s.h5.sqlite-journal"
    assert journal.stat().st_size > 0
    assert run_as(MEMBER, lambda: add_and_read(p), umask=0o002) == expected("s0", "s1", "later")
    assert_the_stock_writer_is_rolled_back(p)
    assert run_as(OWNER, lambda: rows(p)) == expected("s0", "s1", "later")


@pytest.mark.parametrize("held, umask", [(b"", 0o077), (bytes(4616), 0o002)],
                         ids=["empty, the owner may not open it", "its header zeroed"])
def test_another_users_journal_that_holds_nothing_goes_with_the_next_writer(base, held, umask):
    # What the member's SQLite program left, stopped between making its
    # journal and writing the journal's header.
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    journal = folder / "s.h5.sqlite-journal"
    run_as(MEMBER, lambda: journal.write_bytes(held), umask=umask)
    assert run_as(OWNER, lambda: add_and_read(p), umask=0o002) == expected("s0", "s1", "later")
    assert not journal.exists()


def members_calls_past_a_journal(p):
    """The member's calls on the store at `p`, once told that a journal lies
    beside its catalog: persist_catalog and compact of the catalog it holds
    in memory (opened before; it yields "open"), then the opens for writing
    and an overwrite; what each raised, by name ("returned" where none did)."""
    def body():
        answers = {}

        def answer(name, call):
            try:
                call()
                answers[name] = "returned"
            except Exception as e:  # noqa: BLE001 - every answer is told
                answers[name] = f"{type(e).__name__}: {e}"

        with Store.open(p, catalog="memory") as s:
            add(s, "in memory")
            yield "open"
            answer("persist_catalog", s.persist_catalog)
            answer("compact", s.compact)
        answer("open for writing", lambda: add_and_read(p))
        answer("open for writing, catalog in memory",
               lambda: Store.open(p, catalog="memory").close())
        answer("create(overwrite=True)", lambda: overwrite(p))
        return answers
    return body


@pytest.mark.parametrize("journal_mode, told", [
    (0o660, "whether it holds pages the catalog needs back (whether it is hot) cannot be told"),
    (0o664, "and it is hot: it holds the pages that put the catalog back")],
    ids=["the member may not read it", "the member may read it"])
def test_another_users_hot_journal_the_caller_may_not_open_is_named_and_kept(base, journal_mode,
                                                                             told):
    # A group folder without setgid: the owner's SQLite program makes its
    # journal in the owner's own group, which the member may not write.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    member = Child(MEMBER, members_calls_past_a_journal(p), umask=0o002)
    try:
        assert member.next() == "open"
        assert run_as(OWNER, stock_writer_killed_mid_transaction(p), umask=0o007) == "killed"
        journal = folder / "s.h5.sqlite-journal"
        assert (journal.stat().st_uid, journal.stat().st_gid) == (OWNER.uid, OWNER.gid)
        os.chmod(journal, journal_mode)
        kept = {n: (folder / n).read_bytes() for n in ("s.h5.sqlite", journal.name)}
        member.go()
        answers = member.next()
    finally:
        member.kill()
    assert set(answers) == {"persist_catalog", "compact", "open for writing",
                            "open for writing, catalog in memory", "create(overwrite=True)"}
    for call, said in answers.items():
        assert said.startswith("IoError: ") and f"the catalog's journal {journal}" in said, \
            (call, said)
        assert f"it is uid {OWNER.uid}'s (group {OWNER.gid})" in said and told in said, (call, said)
        assert f"by its owner (uid {OWNER.uid}) or by root rolls it back" in said, (call, said)
    assert {n: (folder / n).read_bytes() for n in kept} == kept
    # Its owner's next open for writing rolls it back.
    assert run_as(OWNER, lambda: add_and_read(p)) == expected("s0", "s1", "later")
    assert_the_stock_writer_is_rolled_back(p)


def creates_in_a_loop(p, stop, overwrite):
    """Creates at `p` (over the store there, or at a new path each time) until
    the file `stop` is there: what each answered, "returned" or "in use";
    anything else raises."""
    outcomes = []
    i = 0
    while not os.path.exists(stop) or not outcomes:
        at = p if overwrite else p.with_name(f"n{i}.h5")
        i += 1
        try:
            with Store.create(at, overwrite=overwrite, compression="none") as s:
                add(s, "made")
            outcomes.append("returned")
        except IoError as e:
            assert "in use" in str(e) and str(at) in str(e), e
            outcomes.append("in use")
    return outcomes


def sqlite_reader_of_each_until(stop, folder):
    """sqlite_reader_until, reading every store's catalog in `folder` in turn."""
    yield "ready"
    reads = 0
    while not os.path.exists(stop):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".h5"):
                try:
                    sqlite_read(folder / name)
                    reads += 1
                except sqlite3.Error:
                    pass
        time.sleep(0.002)
    return reads


@pytest.mark.parametrize("overwrite", [True, False], ids=["create(overwrite=True)",
                                                          "a create at a new path"])
def test_creates_beside_another_users_sqlite_reader_return_or_are_in_use(base, overwrite):
    # A group folder without setgid: what the reader's SQLite makes beside a
    # catalog is of the reader's own group, which the creator may not write.
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    stop = base / "stop"
    reader = Child(OWNER, lambda: (yield from sqlite_reader_of_each_until(stop, folder)),
                   umask=0o022)
    try:
        assert reader.next() == "ready"
        reader.go()
        creator = Child(MEMBER, lambda: creates_in_a_loop(p, stop, overwrite), umask=0o022)
        time.sleep(3)
        stop.touch()
        outcomes = creator.next()
    finally:
        stop.touch()
        assert reader.next() > 0
    assert "returned" in outcomes, outcomes
    if overwrite:
        assert run_as(OWNER, lambda: rows(p)) == expected("made")


def connected_then_reading(p):
    """Another user's SQLite program (mode=ro) that opens the catalog, and
    reads it only when told: how many series it lists, or its error."""
    conn = sqlite3.connect(f"file:{catalog(p)}?mode=ro", uri=True, timeout=10)
    try:
        yield "connected"
        return conn.execute("SELECT count(*) FROM time_series_associations").fetchone()[0]
    except sqlite3.Error as e:
        return f"{type(e).__name__}: {e}"
    finally:
        conn.close()


@pytest.mark.parametrize("call, kept", [(own_path_save, ("s0", "s1", "added")),
                                         (overwrite, ("added",))],
                         ids=["own-path save, catalog in memory", "create(overwrite=True)"])
def test_a_program_holding_a_catalog_that_is_replaced_reads_it_whole_and_makes_nothing(
        base, call, kept):
    # The program opened the catalog before the call and reads it only
    # after: it reads the file it opened, as it was, and leaves no log of
    # its own group at the names of the new catalog, which the store's
    # writers could not write (a folder without setgid).
    folder = make_folder(base / "team", ROOT, GROUP, 0o770)
    p = group_store(folder, 0o660)
    reader = Child(MEMBER, lambda: (yield from connected_then_reading(p)), umask=0o022)
    try:
        assert reader.next() == "connected"
        run_as(OWNER, lambda: call(p), umask=0o002)
        before = of_each(folder, "owner group mode")
        reader.go()
        assert reader.next() == 2
    finally:
        reader.kill()
    assert of_each(folder, "owner group mode") == before
    assert run_as(OWNER, lambda: add_and_read(p)) == expected(*kept, "later")


def test_a_reader_whose_log_is_moved_into_the_catalog_meanwhile_reads_it_and_makes_nothing(
        base):
    folder, p = store_with_a_killed_writers_log(base)
    journal = folder / "s.h5-journal"

    def read():
        kestrava_testing.on_catalog_log_step(
            lambda stage: users.pause(stage) if stage == "reading a log" else None)
        return rows(p)

    reader = Child(MEMBER, read)
    try:
        assert reader.next() == "reading a log"
        # The owner's SQLite program reads the catalog and, closing last,
        # moves the log into it and takes the log away.
        run_as(OWNER, lambda: sqlite_read(p, writable=True), umask=0o002)
        assert not (folder / "s.h5.sqlite-wal").exists()
        before = of_each(folder, "owner group mode")
        reader.go()
        assert reader.next() == expected("s0", "s1", "added")
    finally:
        reader.kill()
    assert of_each(folder, "owner group mode") == before
    assert journal.exists()


# --- A call stopped at each step of making its files ------------------------------

# The ways a file is made, by what the file system refuses: (whether it
# makes no unnamed file, its answer to a rename that never replaces, to a
# link). Where it can do none of them, the last fallback makes the file at
# its name.
WAYS = {"unnamed, then linked": (False, 0, 0),
        "at a private name, then named": (True, 0, 0),
        "at its name, where none of those can be had": (True, errno.EINVAL, errno.EPERM)}
LAST_FALLBACK = WAYS["at its name, where none of those can be had"]
GROUP_FOLDERS = {"a group folder with the setgid bit": 0o2770,
                 "a group folder without it": 0o770}


def refusing_unnamed_files(step):
    return errno.EOPNOTSUPP if step == "unnamed" else 0


def stopped_at(n, way, call):
    """`call()`, in a child that stops its process (users.stop) before its
    n-th step of making a file, the file system refusing as `way` says:
    "stopped at STEP", or what `call` returned where it took fewer steps."""
    without_unnamed, rename, link = way

    def body():
        if without_unnamed:
            kestrava_testing.on_lock_step(refusing_unnamed_files)
        count = 0

        def step(name):
            nonlocal count
            count += 1
            if count == n:
                users.stop(f"stopped at {name}")
            return rename if name == "name" else link if name == "link" else 0

        kestrava_testing.on_make_step(step)
        return call()
    return body


def create_and_add(p, name):
    with Store.create(p, compression="none") as s:
        add(s, name)
        return rows_of(s)


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_whatever_a_create_stopped_at_any_step_leaves_a_members_create_replaces(base, way):
    # The README's set-up: a group folder with the setgid bit, umask 002.
    stops = []
    for n in range(1, 200):
        folder = make_folder(base / f"stop{n}", ROOT, GROUP, 0o2770)
        p = folder / "s.h5"
        outcome = run_as(OWNER, stopped_at(n, way, lambda: create_and_add(p, "owners")),
                         umask=0o002)
        if outcome == expected("owners"):
            break
        stops.append(outcome)
        assert run_as(MEMBER, lambda: create_and_add(p, "members"), umask=0o002) == \
            expected("members"), (outcome, of_each(folder, "owner group mode"))
        # Nothing else at the store's names; at most a file the stopped
        # call made at a private name, which no name of the store leads to.
        left = [n for n in of_store(folder) if n not in ("s.h5", "s.h5.sqlite")]
        assert all(".new-" in n for n in left), (outcome, left)
        shutil.rmtree(folder)
    else:
        raise AssertionError("the create never finished")
    # Every kind of step was among those stopped at.
    assert {s.split()[-1] for s in stops} >= {"create", "lock", "name"}, stops


# --- What a make stopped at a private name leaves ----------------------------------

def private_names(folder):
    return sorted(n for n in os.listdir(folder) if ".new-" in n)


# Files with content, named by nothing else, at a private name of each of
# the store's logs, none of them a SQLite log: text, an array file, a
# catalog (a SQLite database, whose header is no log's), and a log's magic
# number in the wrong place.
LOOKALIKE_LOGS = ("s.h5.sqlite-wal.new-00000000000000d4",
                  "s.h5.sqlite-journal.new-00000000000000d5",
                  "s.h5.sqlite-shm.new-00000000000000d6", "s.h5-journal.new-00000000000000d7")


def make_lookalike_logs(folder):
    wal, journal, shm, array_journal = (folder / n for n in LOOKALIKE_LOGS)
    make_store(folder / "t.h5", ("t0",))
    os.rename(folder / "t.h5", wal)
    os.rename(folder / "t.h5.sqlite", shm)
    journal.write_text("the member's log")
    array_journal.write_bytes(b"notes" + bytes.fromhex("377f0682002de218"))


def lookalikes_beside(p):
    """The member's files beside the owner's store `p` ("s.h5") at names a
    make's private names have: a store named so, whose array file also has
    the name "backup.h5"; the member's notes with a second name there; a
    file with content, named by nothing else, at a private name of the
    catalog; and the files of LOOKALIKE_LOGS. What each holds, by name."""
    folder = p.parent

    def body():
        store = folder / "s.h5.new-00000000000000b2"
        make_store(store, ("b0",))
        os.link(store, folder / "backup.h5")
        (folder / "notes.txt").write_text("the member's notes")
        os.link(folder / "notes.txt", folder / "s.h5.new-00000000000000a1")
        (folder / "s.h5.sqlite.new-00000000000000c3").write_text("the member's rows")
        make_lookalike_logs(folder)
    run_as(MEMBER, body, umask=0o002)
    return {n: (folder / n).read_bytes()
            for n in ("s.h5.new-00000000000000b2", "s.h5.new-00000000000000a1",
                      "s.h5.sqlite.new-00000000000000c3", *LOOKALIKE_LOGS)}


@pytest.mark.parametrize("call, kept", [
    (compact, ("s0", "s1", "added")), (own_path_save, ("s0", "s1", "added")),
    (persist_catalog, ("s0", "s1", "added")), (overwrite, ("added",)),
], ids=["compact", "own-path save, catalog in memory", "persist_catalog, catalog in memory",
        "create(overwrite=True)"])
def test_a_sweep_takes_what_a_stopped_make_left_and_keeps_every_lookalike(base, call, kept):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    lookalikes = lookalikes_beside(p)
    # What the owner's makes stopped at a private name left: an empty file,
    # and a second name of the store's array file.
    (folder / "s.h5.new-00000000000000e1").touch()
    os.chown(folder / "s.h5.new-00000000000000e1", OWNER.uid, GROUP)
    os.link(p, folder / "s.h5.new-00000000000000e2")
    run_as(OWNER, lambda: call(p), umask=0o002)
    assert set(private_names(folder)) == {*lookalikes, "s.h5.new-00000000000000b2.sqlite"}
    assert {n: (folder / n).read_bytes() for n in lookalikes} == lookalikes
    assert os.path.samefile(folder / "s.h5.new-00000000000000b2", folder / "backup.h5")
    assert os.path.samefile(folder / "s.h5.new-00000000000000a1", folder / "notes.txt")
    assert run_as(MEMBER, lambda: rows(folder / "s.h5.new-00000000000000b2")) == expected("b0")
    assert run_as(OWNER, lambda: rows(p)) == expected(*kept)


def over_nfs(unname):
    """Has this process make its files as over NFS, which makes no unnamed
    file and renames none without replacing: each is linked from a private
    name to its name, and its private name taken away. `unname(n)` answers
    the n-th taking away with an errno (0: it goes on)."""
    count = 0

    def step(name):
        nonlocal count
        if name == "name":
            return errno.EINVAL
        if name == "unname":
            count += 1
            return unname(count)
        return 0
    kestrava_testing.on_lock_step(refusing_unnamed_files)
    kestrava_testing.on_make_step(step)


def writer_stopped_at_unname(p, n):
    """The owner's open for writing that adds "added", over NFS, stopped
    (users.stop) between linking the n-th file it makes to its name and
    taking its private name away: "stopped", or "finished" where it made
    fewer files."""
    def body():
        def unname(count):
            if count == n:
                users.stop("stopped")
            return 0
        over_nfs(unname)
        add_and_read(p, "added")
        return "finished"
    return body


def test_a_writer_stopped_before_taking_a_private_name_away_leaves_nothing_past_the_next(base):
    stopped = 0
    for n in range(1, 20):
        folder = make_folder(base / f"stop{n}", ROOT, GROUP, 0o2770)
        p = folder / "s.h5"
        run_as(OWNER, lambda: make_store(p), umask=0o002)
        if run_as(OWNER, writer_stopped_at_unname(p, n), umask=0o002) == "finished":
            break
        stopped += 1
        assert private_names(folder), n
        committed = run_as(MEMBER, lambda: rows(p))
        assert run_as(MEMBER, lambda: add_and_read(p, "members"), umask=0o002) == \
            {**committed, **expected("members")}, n
        assert private_names(folder) == [], n
        shutil.rmtree(folder)
    else:
        raise AssertionError("the writer never finished")
    # The array file's journal, the catalog's "-wal" and its "-shm".
    assert stopped >= 3


def test_a_log_sqlite_deleted_while_a_private_name_held_it_goes_with_the_next_writer(base):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)

    def writer():
        # Every private name stays a second name of its file.
        over_nfs(lambda n: errno.EIO)
        with Store.open(p) as s:
            add(s, "added")
            # Another program of the owner's, connected once the writer
            # made its logs, writes into the log after the writer's close
            # moved it into the catalog, and closes last.
            other = sqlite3.connect(catalog(p), isolation_level=None)
            other.execute("SELECT count(*) FROM time_series_associations").fetchone()
        other.execute("PRAGMA user_version = 0")
        other.close()
        return rows(p)

    assert run_as(OWNER, writer, umask=0o002) == expected("s0", "s1", "added")
    # SQLite deleted the "-wal" at its last close, once its frames were in
    # the catalog; the private name still holds them, named by nothing else.
    left = {n: os.lstat(folder / n) for n in private_names(folder)}
    spent = [n for n in left if n.startswith("s.h5.sqlite-wal.new-")]
    assert spent, left
    assert all(left[n].st_size > 0 and left[n].st_nlink == 1 for n in spent), left
    assert run_as(MEMBER, lambda: add_and_read(p, "members"), umask=0o002) == \
        expected("s0", "s1", "added", "members")
    assert private_names(folder) == []


def may_open_for_writing(path):
    try:
        os.close(os.open(path, os.O_RDWR))
        return True
    except PermissionError:
        return False


def members_may_lock(lock):
    return all(run_as(user, lambda: may_open_for_writing(lock)) for user in (OWNER, MEMBER,
                                                                            COLLEAGUE))


# Where the file system links but renames none without replacing (NFS), a
# make stopped between linking the lock file to its name and taking its
# private name away leaves a second name of the lock file.
LOCK_FILE_WAYS = {**WAYS, "at a private name, then linked": (True, errno.EINVAL, 0)}


@pytest.mark.parametrize("way", LOCK_FILE_WAYS.values(), ids=LOCK_FILE_WAYS.keys())
def test_a_copy_is_whole_on_every_file_system_and_leaves_nothing_beside_it(base, way):
    folder = make_folder(base / "team", ROOT, GROUP, 0o2770)
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)

    def copy():
        with Store.open_copy(p, folder / "d.h5") as s:
            add(s, "copied")
            return rows_of(s)
    # A make stopped at no step: the copy makes its files as `way` says.
    assert run_as(MEMBER, stopped_at(0, way, copy), umask=0o002) == \
        expected("s0", "s1", "copied")
    assert sorted(of_store(folder, "d.h5")) == ["d.h5", "d.h5.sqlite"]
    assert run_as(OWNER, lambda: rows(folder / "d.h5")) == expected("s0", "s1", "copied")


@pytest.mark.parametrize("folder_mode", GROUP_FOLDERS.values(), ids=GROUP_FOLDERS.keys())
@pytest.mark.parametrize("way", LOCK_FILE_WAYS.values(), ids=LOCK_FILE_WAYS.keys())
def test_a_create_stopped_at_any_step_leaves_the_lock_file_absent_or_every_members(
        base, way, folder_mode):
    # The folder's lock file is the first file a create there makes.
    for n in range(1, 50):
        folder = make_folder(base / f"stop{n}", ROOT, GROUP, folder_mode)
        p = folder / "s.h5"
        lock = folder / LOCK_FILE
        outcome = run_as(OWNER, stopped_at(n, way, lambda: create_and_add(p, "owners")),
                         umask=0o002)
        complete = lock.exists() and members_may_lock(lock)
        if lock.exists() and not complete:
            # As the README says: made at its name where the folder gives
            # it its maker's group, it is its maker's alone until its
            # maker's next call there gives it to the folder's group.
            assert (way, folder_mode) == (LAST_FALLBACK, 0o770), \
                (outcome, os.stat(lock), of_each(folder, "owner group mode"))
            assert os.stat(lock).st_uid == OWNER.uid
            run_as(OWNER, lambda: Store.create(folder / "o.h5").close(), umask=0o002)
            assert members_may_lock(lock)
        # What the stopped make left at the lock file's private names goes
        # with the next call that makes it, or, a second name of it, with
        # the next call that opens it.
        assert run_as(MEMBER, lambda: create_and_add(p, "members"), umask=0o002) == \
            expected("members"), outcome
        assert [n for n in os.listdir(folder) if n.startswith(LOCK_FILE + ".new-")] == [], \
            outcome
        shutil.rmtree(folder)
        if complete:
            break
    else:
        raise AssertionError("the lock file was never made")


@pytest.mark.parametrize("folder_mode", GROUP_FOLDERS.values(), ids=GROUP_FOLDERS.keys())
def test_what_a_writer_stopped_at_any_step_leaves_on_the_last_fallback_is_what_the_readme_lists(
        base, folder_mode):
    # Where the file system has neither unnamed files, nor renames that
    # never replace, nor links, the member's open for writing makes the
    # array file's journal and the catalog's logs at their names.
    for n in range(1, 100):
        folder = make_folder(base / f"stop{n}", ROOT, GROUP, folder_mode)
        p = group_store(folder, 0o660)
        members_write = stopped_at(n, LAST_FALLBACK, lambda: add_and_read(p, "members"))
        outcome = run_as(MEMBER, members_write, umask=0o022)
        if outcome == expected("s0", "s1", "members"):
            break
        left = of_each(folder, "owner group mode")
        shut = {name: access for name, access in left.items()
                if not run_as(OWNER, lambda: may_open_for_writing(folder / name))}
        # As the README lists: in a folder without the setgid bit, a file
        # that its maker had not yet given its group is its maker's alone,
        # and empty.
        assert not shut or folder_mode == 0o770, (outcome, left)
        assert all(owner == MEMBER.uid and (folder / name).stat().st_size == 0
                   for name, (owner, _, _) in shut.items()), (outcome, left)
        # The owner's open for writing takes away empty logs it may not
        # write; it is refused naming a journal, which the maker's next open
        # for writing takes.
        try:
            assert run_as(OWNER, lambda: add_and_read(p, "owners")) == \
                expected("s0", "s1", "owners"), (outcome, left)
        except ChildFailed as refused:
            assert any(names(refused.message, folder / name) for name in shut
                       if ".new-" not in name), (outcome, left, refused.message)
            assert run_as(MEMBER, lambda: add_and_read(p, "again")) == \
                expected("s0", "s1", "again")
            assert run_as(OWNER, lambda: add_and_read(p, "owners")) == \
                expected("s0", "s1", "again", "owners")
        shutil.rmtree(folder)
    else:
        raise AssertionError("the open never finished")
