"""Who may open what a call makes or meets on a shared machine, each answer
checked by real opens of every user: a copy is never more open to anyone
than its source, the folder's lock file opens for writing for exactly the
users who may write and search the folder, an overwrite spares a store its
caller may not write, and a create says what it meets where no catalog is.
Tables run in one forked child per user (users.py)."""
import errno
import os
import pathlib
import shutil
import sqlite3
import subprocess

import numpy as np
import pytest

from kestrava import Store

from conftest import LOCK_FILE, component, hourly
from users import ACL_XATTR, COLLEAGUE, DEFAULT_ACL_XATTR, GROUP, GROUP_OBJ, MASK, MEMBER, \
    NAMED_GROUP, NOBODY, OTHER, OWNER, ROOT, STRANGER, USER, USER_OBJ, Child, ChildFailed, User, \
    acl, folder_of_every_user, make_folder, run_as

# A second group, which an ACL may name, and its members: a user the ACLs
# name, whose own group it is (its files take it in a folder without the
# setgid bit), and another member of the group who is named nowhere.
TEAM = 2001
NAMED = User("named", 1005, TEAM)
TEAMMATE = User("teammate", 1006, 1006, (TEAM,))
# Everyone but root, who may open anything.
EVERY_USER = (OWNER, MEMBER, COLLEAGUE, STRANGER, NAMED, TEAMMATE, NOBODY)


@pytest.fixture
def base():
    with folder_of_every_user("kestrava-access-") as folder:
        yield folder


def set_xattr(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("this file system keeps no ACLs")
        raise


def make_store(p):
    """A store at `p` holding one series, "s0"."""
    with Store.create(p, compression="none") as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(24.0), name="s0"))


def halves(p):
    return [p, p.parent / (p.name + ".sqlite")]


def opens_of_each(paths):
    """What each of EVERY_USER may open each of `paths` for, as the kernel
    answers its opens: {user name: {path: "r", "w", "rw" or ""}}, one child
    per user."""
    def opens():
        got = {}
        for p in paths:
            how = ""
            for letter, flags in (("r", os.O_RDONLY), ("w", os.O_WRONLY)):
                try:
                    os.close(os.open(p, flags | os.O_NONBLOCK))
                    how += letter
                except PermissionError:
                    pass
            got[str(p)] = how
        return got
    return {user.name: run_as(user, opens) for user in EVERY_USER}


# Source stores of the owner (group GROUP), by their ACL: each gives some
# user less than the group or others, or counts for nothing.
SOURCE_ACLS = {
    "a named user shut out below the group and others": acl(
        (USER_OBJ, 6), (USER, 0, NAMED.uid), (GROUP_OBJ, 6), (MASK, 6), (OTHER, 4)),
    "a member named with read below the group's write": acl(
        (USER_OBJ, 6), (USER, 4, MEMBER.uid), (GROUP_OBJ, 6), (MASK, 6), (OTHER, 4)),
    "a named group shut out below others": acl(
        (USER_OBJ, 6), (GROUP_OBJ, 6), (NAMED_GROUP, 0, TEAM), (MASK, 6), (OTHER, 4)),
    "a named user let in, the group only reading": acl(
        (USER_OBJ, 6), (USER, 6, NAMED.uid), (GROUP_OBJ, 4), (MASK, 6), (OTHER, 0)),
    # The kernel passes over it: the named user reads as others, the group
    # may do nothing.
    "an empty mask": acl(
        (USER_OBJ, 6), (USER, 6, NAMED.uid), (GROUP_OBJ, 4), (MASK, 0), (OTHER, 4)),
    "the owning group shut out": acl(
        (USER_OBJ, 6), (USER, 4, NAMED.uid), (GROUP_OBJ, 0), (MASK, 4), (OTHER, 4)),
    # No entry but the three of the bits: the kernel keeps bits 0604 alone.
    "no ACL, the group shut out below others": acl((USER_OBJ, 6), (GROUP_OBJ, 0), (OTHER, 4)),
}
# A default ACL that would let everyone read and write what is made there.
LETS_EVERYONE_IN = acl((USER_OBJ, 7), (USER, 7, NAMED.uid), (GROUP_OBJ, 7),
                       (NAMED_GROUP, 7, TEAM), (MASK, 7), (OTHER, 7))
COPIERS = (OWNER, MEMBER, NAMED, ROOT)


def copies_by(copier, sources, folders):
    """Every source copied into every folder by open_copy and persist_to:
    {copy's path: its source's path}, and the copies refused."""
    def body():
        made, refused = {}, []
        for i, src in enumerate(sources):
            for folder in folders:
                for way in ("open_copy", "persist_to"):
                    dest = folder / f"{copier.name}-{i}-{way}.h5"
                    try:
                        if way == "open_copy":
                            Store.open_copy(src, dest).close()
                        else:
                            with Store.open(src, read_only=True) as s:
                                s.persist_to(dest)
                        made[str(dest)] = str(src)
                    except Exception as e:  # noqa: BLE001 - reported back
                        refused.append((str(src), type(e).__name__, str(e)))
        return made, refused
    return run_as(copier, body, umask=0o002)


def test_a_copy_gives_no_user_more_than_its_source_did(base):
    src_folder = make_folder(base / "sources", OWNER, GROUP, 0o2775)
    sources = [src_folder / f"s{i}.h5" for i in range(len(SOURCE_ACLS))]
    run_as(OWNER, lambda: [make_store(p) for p in sources], umask=0o002)
    for p, value in zip(sources, SOURCE_ACLS.values()):
        for half in halves(p):
            set_xattr(half, ACL_XATTR, value)
    folders = {"setgid": make_folder(base / "setgid", ROOT, GROUP, 0o2777),
               "plain": make_folder(base / "plain", ROOT, ROOT.gid, 0o777),
               "default ACL": make_folder(base / "default", ROOT, GROUP, 0o777)}
    set_xattr(folders["default ACL"], DEFAULT_ACL_XATTR, LETS_EVERYONE_IN)

    copies, refusals = {}, {}
    for copier in COPIERS:
        copies[copier.name], refusals[copier.name] = copies_by(copier, sources,
                                                               list(folders.values()))
    source_files = [half for p in sources for half in halves(p)]
    copy_files = [half for made in copies.values() for p in made for half in halves(
        pathlib.Path(p))]
    opens = opens_of_each(source_files + copy_files)
    # Refused only where the copier may not read the source.
    for copier, refused in refusals.items():
        for src, kind, message in refused:
            assert kind == "IoError" and "r" not in opens[copier][src], (copier, src, message)
    for copier, made in copies.items():
        for copy, src in made.items():
            for copy_half, src_half in zip(halves(pathlib.Path(copy)), halves(pathlib.Path(src))):
                for user, could in opens.items():
                    got, had = could[str(copy_half)], could[str(src_half)]
                    if user == copier:
                        assert got == "rw", (copy_half, user)
                    else:
                        assert set(got) <= set(had), (copy_half, user, got, had)
                    # The owner's copies in a folder that keeps its group:
                    # every user may do what it could, the umask cutting
                    # nothing the sources give.
                    if copier == OWNER.name and copy.startswith(str(folders["setgid"])):
                        assert got == had, (copy_half, user, got, had)
    for user in (OWNER, MEMBER, NAMED):
        assert copies[user.name], f"{user} could copy nothing"


# The folders a lock file is made in: a group folder that gives a user and
# a second group write and the stranger search alone, and whose default ACL
# gives new files' group only read.
LOCK_FOLDER_ACL = acl((USER_OBJ, 7), (USER, 1, STRANGER.uid), (USER, 7, NAMED.uid),
                      (GROUP_OBJ, 7), (NAMED_GROUP, 7, TEAM), (MASK, 7), (OTHER, 0))
NARROWING_DEFAULT = acl((USER_OBJ, 7), (GROUP_OBJ, 5), (NAMED_GROUP, 6, TEAM), (MASK, 7),
                        (OTHER, 4))
LOCK_FOLDER_MODES = {"setgid": 0o2770, "plain": 0o770}
LOCK_MAKERS = (OWNER, MEMBER, NAMED, TEAMMATE, ROOT)


def lock_folder(base, name, mode):
    folder = make_folder(base / name, OWNER, GROUP, mode)
    set_xattr(folder, ACL_XATTR, LOCK_FOLDER_ACL)
    os.chmod(folder, mode)
    set_xattr(folder, DEFAULT_ACL_XATTR, NARROWING_DEFAULT)
    return folder


def lock_file_opens_and_folder_access(folders):
    """For each of EVERY_USER and each folder: how it may open the folder's
    lock file, and what the kernel says it may do with the folder ("rw":
    write and search, "r": search alone)."""
    def body():
        got = {}
        for folder in folders:
            lock = folder / LOCK_FILE
            how = ""
            for letter, flags in (("r", os.O_RDONLY), ("w", os.O_WRONLY)):
                try:
                    os.close(os.open(lock, flags))
                    how += letter
                except PermissionError:
                    pass
            may = "rw" if os.access(folder, os.W_OK | os.X_OK) else \
                "r" if os.access(folder, os.X_OK) else ""
            got[str(folder)] = (how, may)
        return got
    return {user.name: run_as(user, body) for user in EVERY_USER}


def assert_the_lock_file_opens_for_exactly_who_may_change_the_stores(folders):
    for user, seen in lock_file_opens_and_folder_access(folders).items():
        for folder, (opens, may) in seen.items():
            assert opens == may, (user, folder, opens, may)


def holds_for_writing(p):
    def body():
        with Store.open(p):
            yield "open"
    return body


def test_the_lock_file_opens_for_writing_for_exactly_who_may_write_the_folder(base):
    folders = {}
    for mode_name, mode in LOCK_FOLDER_MODES.items():
        for maker in LOCK_MAKERS:
            folder = lock_folder(base, f"{mode_name}-{maker.name}", mode)
            run_as(maker, lambda: make_store(folder / "m.h5"), umask=0o002)
            folders[(mode_name, maker.name)] = folder
    assert_the_lock_file_opens_for_exactly_who_may_change_the_stores(folders.values())

    # Made by a user who may not give it the folder's group, it still keeps
    # a member out while that user has a store open for writing.
    p = folders[("plain", NAMED.name)] / "m.h5"
    held = Child(NAMED, holds_for_writing(p))
    try:
        assert held.next() == "open"
        with pytest.raises(ChildFailed) as refused:
            run_as(MEMBER, lambda: Store.open(p, read_only=True).close())
        assert f"holds its lock in {p.parent / LOCK_FILE}" in refused.value.message
    finally:
        held.finish()

    # Left narrower: by an older build, which gave it bits alone under the
    # folder's default ACL, or by a call killed before it had its access,
    # its maker's alone. The next call of its owner, or of root, mends it.
    menders = {}
    for n, folder in enumerate(folders.values()):
        lock = folder / LOCK_FILE
        owner = os.stat(lock).st_uid
        if n % 2:
            set_xattr(lock, ACL_XATTR, acl((USER_OBJ, 6), (GROUP_OBJ, 5), (NAMED_GROUP, 6, TEAM),
                                           (MASK, 6), (OTHER, 0)))
        else:
            os.chown(lock, owner, owner)
            os.chmod(lock, 0o600)
        mender = ROOT if n % 3 == 0 else next(u for u in (*LOCK_MAKERS, OWNER) if u.uid == owner)
        menders.setdefault(mender, []).append(folder / "m.h5")
    for mender, stores in menders.items():
        run_as(mender, lambda: [Store.open(p, read_only=True).close() for p in stores])
    assert_the_lock_file_opens_for_exactly_who_may_change_the_stores(folders.values())


def store_files_of(folder):
    return {n: (folder / n).read_bytes() for n in sorted(os.listdir(folder)) if n != LOCK_FILE}


def overwrite(p):
    Store.create(p, overwrite=True, compression="none").close()


def only_read_by_the_member(folder):
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o027)
    return p, MEMBER, p


def masked_to_read(folder):
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    for half in halves(p):
        set_xattr(half, ACL_XATTR, acl((USER_OBJ, 6), (USER, 6, NAMED.uid), (GROUP_OBJ, 4),
                                       (MASK, 4), (OTHER, 0)))
    return p, NAMED, p


def catalog_alone_read_only(folder):
    p = folder / "s.h5"
    run_as(OWNER, lambda: make_store(p), umask=0o002)
    os.chmod(halves(p)[1], 0o640)
    return p, MEMBER, halves(p)[1]


def protected_from_everyone(caller):
    def make(folder):
        p = folder / "s.h5"
        run_as(OWNER, lambda: make_store(p), umask=0o002)
        for half in halves(p):
            os.chmod(half, 0o444)
        return p, caller, p
    return make


READ_ONLY_STORES = {
    # how the store is made: (its path, who overwrites it, the file named)
    "0640, a member": only_read_by_the_member,
    "an ACL entry the mask cuts to read, the user it names": masked_to_read,
    "its catalog alone 0640, a member": catalog_alone_read_only,
    "0444, its owner": protected_from_everyone(OWNER),
    "0444, root": protected_from_everyone(ROOT),
}


@pytest.mark.parametrize("make", READ_ONLY_STORES.values(), ids=READ_ONLY_STORES.keys())
def test_an_overwrite_by_a_user_who_may_not_write_the_store_is_refused_naming_it(base, make):
    folder = make_folder(base / "shared", ROOT, GROUP, 0o2777)
    p, caller, named = make(folder)
    before = store_files_of(folder)
    with pytest.raises(ChildFailed) as refused:
        run_as(caller, lambda: overwrite(p))
    assert refused.value.kind == "IoError", refused.value
    assert refused.value.message == (
        f"cannot create store {p} in place of the one there: {named} is read-only, and an "
        "overwrite does not replace a file protected from writing")
    assert store_files_of(folder) == before
    with Store.open(p, read_only=True) as s:
        assert [row["name"] for row in s.list_metadata()] == ["s0"]


def other_programs_hdf5_file(p):
    if not shutil.which("h5mkgrp"):
        pytest.skip("HDF5's tools are not installed")
    subprocess.run(["h5mkgrp", str(p), "/data"], check=True)


def a_store_without_its_catalog(p):
    make_store(p)
    os.unlink(halves(p)[1])


def sqlite_database(p):
    with sqlite3.connect(p) as db:
        db.execute("CREATE TABLE notes (text)")
    db.close()


def link_to_a_store(p):
    target = pathlib.Path(f"{p}-target.h5")
    make_store(target)
    os.symlink(target, p)


def strangers(content, mode):
    def make(p):
        p.write_text(content)
        os.chown(p, STRANGER.uid, STRANGER.gid)
        os.chmod(p, mode)
    return make


# What is at a store's path without a catalog: how it is made there (as
# root), then what a member's create and copy there say, and whether an
# overwrite by the member replaces it.
WITHOUT_A_CATALOG = {
    "a store's array file": (a_store_without_its_catalog, "StoreExistsError",
                             "a store's array file is at {p}", True),
    "another program's HDF5 file": (other_programs_hdf5_file, "StoreExistsError",
                                    "an HDF5 file that is no store's array file is at {p}", True),
    "an SQLite database": (sqlite_database, "StoreExistsError",
                           "an SQLite database, not a store's array file, is at {p}", True),
    "a text file": (lambda p: p.write_text("notes"), "StoreExistsError",
                    "a file that is no store (neither an HDF5 file nor empty) is at {p}", True),
    # An overwrite takes the link away, and leaves the store it leads to.
    "a symbolic link to a store": (link_to_a_store, "StoreExistsError",
                                   "a symbolic link to {p}-target.h5 is at {p}", True),
    "a directory": (lambda p: p.mkdir(), "StoreExistsError", "a directory is at {p}", False),
    "a FIFO": (lambda p: os.mkfifo(p), "StoreExistsError",
               "a special file (a FIFO, socket or device) is at {p}", False),
    "another user's file it may only read": (
        strangers("notes", 0o644), "StoreExistsError",
        "a file that is no store (neither an HDF5 file nor empty) is at {p}", False),
    "another user's file it may not read": (
        strangers("", 0o600), "IoError",
        "a file is at {p}, with no catalog beside it ({p}.sqlite is not there), and this user "
        "may not read it to tell what it holds, so no call replaces it: Permission denied "
        "(os error 13)", False),
}


def test_a_create_or_copy_over_a_file_without_a_catalog_says_what_is_there(base):
    folder = make_folder(base / "shared", ROOT, GROUP, 0o2777)
    src = folder / "src.h5"
    run_as(OWNER, lambda: make_store(src), umask=0o002)
    paths = {}
    for n, (make, *_) in enumerate(WITHOUT_A_CATALOG.values()):
        paths[n] = folder / f"x{n}.h5"
        make(paths[n])
        # Open to every user of the folder, but the stranger's own.
        if os.stat(paths[n]).st_uid == 0:
            os.chmod(paths[n], 0o2777 if paths[n].is_dir() else 0o666)

    def body():
        said = {}
        for n, p in paths.items():
            for call in ("create", "copy", "overwrite"):
                try:
                    if call == "create":
                        Store.create(p).close()
                    elif call == "copy":
                        Store.open_copy(src, p).close()
                    else:
                        overwrite(p)
                    said[f"{n} {call}"] = "returned"
                except Exception as e:  # noqa: BLE001 - reported back
                    said[f"{n} {call}"] = f"{type(e).__name__}: {e}"
        return said
    said = run_as(MEMBER, body, umask=0o002)
    for n, (what, (_, kind, found, replaced)) in enumerate(WITHOUT_A_CATALOG.items()):
        p = paths[n]
        for call in ("create", "copy"):
            assert said[f"{n} {call}"].startswith(f"{kind}: {found.format(p=p)}"), \
                (what, call, said[f"{n} {call}"])
        created, copied = said[f"{n} create"], said[f"{n} copy"]
        if kind == "StoreExistsError":
            assert "a copy replaces nothing" in copied or "no call replaces it" in copied, copied
            assert ("a create with overwrite=True" in created) == replaced, created
        if what == "a store's array file":
            assert "Store.open_without_catalog opens it" in created, created
        # What the message says an overwrite does, it does.
        assert (said[f"{n} overwrite"] == "returned") == replaced, (what, said[f"{n} overwrite"])
        if what == "a symbolic link to a store":
            with Store.open(pathlib.Path(f"{p}-target.h5"), read_only=True) as s:
                assert [row["name"] for row in s.list_metadata()] == ["s0"]
