"""Several processes of two users at one store path, in folders where they
cannot use the folder's lock file (another user's, which neither may
open), so that nothing but the store files' own locks keeps them apart;
one folder with a lock file they share shows the same with the path lock.
Of several copies, or creates, to one path at once exactly one returns and
the others raise StoreExistsError; every job of the README's create-or-open
loop ends, its series added; a creator or a copier killed at any moment
takes nothing with it that a returned call made. The calls run as the owner
(uid 1001) and a member (uid 1002) of group 2000 in forked children
(users.py)."""
import errno
import os
import random
import time

import numpy as np
import pytest

import kestrava_testing
from kestrava import Store

from conftest import component, hourly
from test_parallel_jobs import readme_open_store
# A lock file that neither the owner nor the member may open.
from test_shared_machine import a_lock_file_of_another_user
from users import GROUP, MEMBER, OWNER, ROOT, Child, ChildFailed, all_at_once, \
    folder_of_every_user, make_folder, run_as

RACERS = 4
ROUNDS = 8
USERS = (OWNER, MEMBER)


@pytest.fixture
def base():
    with folder_of_every_user("kestrava-unlocked-") as folder:
        yield folder


FOLDERS = {
    # (the folder's owner, group and mode, what is put in it first)
    "a group folder whose lock file they cannot open": ((ROOT, GROUP, 0o2770),
                                                        a_lock_file_of_another_user),
    "a group folder without setgid whose lock file they cannot open": ((ROOT, GROUP, 0o770),
                                                                       a_lock_file_of_another_user),
    "a group folder with its lock file": ((ROOT, GROUP, 0o2770), None),
}
# Where both users write one store: new files take the folder's group.
SHARED = {k: v for k, v in FOLDERS.items() if v[0][2] & 0o2000}


def folder_for(base, name, how):
    """A folder of `how` (a FOLDERS value) in `base`."""
    (user, group, mode), prepare = how
    folder = make_folder(base / name, user, group, mode)
    if prepare:
        prepare(folder)
    return folder


def values(name):
    return np.arange(48.0) + sum(name.encode())


def add(s, name):
    s.add_time_series(1, "Gen", component(), hourly(values(name), name=name))


def names_in(s):
    return sorted(row["name"] for row in s.list_metadata())


def rows(path):
    """{name: values} of every row of the store at `path`, read back."""
    with Store.open(path, read_only=True) as s:
        listed = s.list_metadata()
        return {row["name"]: list(t.data)
                for row, t in zip(listed, s.read_by_ids([row["id"] for row in listed]))}


def expected(*names):
    return {name: list(values(name)) for name in names}


def make_source(folder, names=("s0", "s1")):
    src = folder / "src.h5"

    def make():
        with Store.create(src, compression="none") as s:
            for name in names:
                add(s, name)

    run_as(OWNER, make, umask=0o002)
    return src


def of_store(folder, name):
    """The files in `folder` of the store `name` and of its temporaries."""
    return sorted(n for n in os.listdir(folder)
                  if n == name or n.startswith((name + ".", name + "-")))


def kinds(outcomes):
    """The outcomes' kinds, sorted: "returned", or the exception's class."""
    return sorted("returned" if not isinstance(o, str) or o == "returned" else o.split(":")[0]
                  for o in outcomes)


def copier(src, dst, name):
    """A copy of `src` to `dst` that adds the series `name`: the names of
    the copy's series."""
    def body():
        yield "ready"
        with Store.open_copy(src, dst) as s:
            add(s, name)
            return names_in(s)
    return body


def creator(p, name):
    """A create of `p` that adds the series `name`: the names of the new
    store's series."""
    def body():
        yield "ready"
        with Store.create(p, compression="none") as s:
            add(s, name)
            return names_in(s)
    return body


# Each call of several at one path at once, and the series of the source
# that a copy holds besides its own.
CALLS = {
    "copies": (lambda src, p, name: copier(src, p, name), ("s0", "s1")),
    "creates": (lambda src, p, name: creator(p, name), ()),
}


# How the racers make their files: without a name first (O_TMPFILE), or, as
# on a file system that makes no unnamed file (NFS, many FUSE and SMB
# mounts), at a private name first.
WAYS = {"O_TMPFILE": False, "no O_TMPFILE": True}


def refusing_unnamed_files(step):
    return errno.EOPNOTSUPP if step == "unnamed" else 0


def made_as(without_unnamed, body):
    """`body` (a generator function) in a process that makes its files as
    `without_unnamed` says."""
    def made():
        if without_unnamed:
            kestrava_testing.on_lock_step(refusing_unnamed_files)
        return (yield from body())
    return made


@pytest.mark.parametrize("without_unnamed", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("how", FOLDERS.values(), ids=FOLDERS.keys())
@pytest.mark.parametrize("call, copied", CALLS.values(), ids=CALLS.keys())
def test_of_several_copies_or_creates_at_one_path_at_once_exactly_one_returns(base, how, call,
                                                                             copied,
                                                                             without_unnamed):
    for round_ in range(ROUNDS):
        folder = folder_for(base, f"round{round_}", how)
        src = make_source(folder)
        p = folder / "s.h5"
        outcomes = all_at_once([(USERS[i % 2], made_as(without_unnamed, call(src, p, f"by {i}")))
                                for i in range(RACERS)], umask=0o002)
        assert kinds(outcomes) == ["StoreExistsError"] * (RACERS - 1) + ["returned"], outcomes
        # The others name the file of the path they met.
        for o in outcomes:
            if isinstance(o, str):
                assert str(p) in o, o
        # Each took away what it made, and nothing the one that returned made.
        assert of_store(folder, "s.h5") == ["s.h5", "s.h5.sqlite"]
        [returned] = [o for o in outcomes if not isinstance(o, str)]
        winner = f"by {outcomes.index(returned)}"
        assert returned == sorted([winner, *copied])
        assert run_as(ROOT, lambda: rows(p)) == expected(winner, *copied)


# The README's create-or-open loop, as the README shows it.
README_LOOP = {}
exec(readme_open_store(), README_LOOP)
open_store = README_LOOP["open_store"]


def job(p, name):
    def body():
        yield "ready"
        with open_store(p) as s:
            add(s, name)
        return "returned"
    return body


@pytest.mark.parametrize("without_unnamed", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("how", SHARED.values(), ids=SHARED.keys())
def test_every_job_of_the_create_or_open_loop_adds_its_series(base, how, without_unnamed):
    for round_ in range(ROUNDS):
        folder = folder_for(base, f"round{round_}", how)
        p = folder / "s.h5"
        names = [f"job{i}" for i in range(RACERS)]
        outcomes = all_at_once([(USERS[i % 2], made_as(without_unnamed, job(p, name)))
                                for i, name in enumerate(names)], umask=0o002)
        assert outcomes == ["returned"] * RACERS
        assert run_as(ROOT, lambda: rows(p)) == expected(*names)


# What the killed call and the others at its path run (creates with the
# create-or-open loop, or copies of one source), the series a copy holds,
# and how the others may fail: copies only as losers of the path; the
# loop's jobs also where an open meets what the killed creator left.
KILLED = {
    "a creator among create-or-open jobs": (lambda src, p, name: creator(p, name),
                                            lambda src, p, name: job(p, name), (), None),
    "a copier among copiers": (copier, copier, ("s0", "s1"), "StoreExistsError"),
}


@pytest.mark.parametrize("calls", KILLED.values(), ids=KILLED.keys())
def test_a_killed_creator_or_copier_takes_nothing_a_returned_call_made(base, calls):
    killed, other, copied, refused = calls
    how = FOLDERS["a group folder whose lock file they cannot open"]
    rng = random.Random(20240101)
    for round_ in range(2 * ROUNDS):
        folder = folder_for(base, f"round{round_}", how)
        src = make_source(folder)
        p = folder / "s.h5"
        names = [f"job{i}" for i in range(RACERS - 1)]
        doomed = Child(USERS[round_ % 2], killed(src, p, "killed"), umask=0o002)
        jobs = [Child(USERS[i % 2], other(src, p, name), umask=0o002)
                for i, name in enumerate(names)]
        for c in [doomed] + jobs:
            assert c.next() == "ready"
        for c in [doomed] + jobs:
            c.go()
        # Killed at any moment of its call, or after it.
        time.sleep(rng.uniform(0, 0.05))
        doomed.kill()
        returned = []
        for name, c in zip(names, jobs):
            try:
                c.next()
                returned.append(name)
            except ChildFailed as e:
                # A call that lost the path to another, or met what the
                # killed one left, may fail; it never takes what a returned
                # call made.
                assert refused in (None, e.kind), e
        if returned:
            held = run_as(ROOT, lambda: rows(p))
            assert expected(*copied, *returned).items() <= held.items(), (returned, sorted(held))
