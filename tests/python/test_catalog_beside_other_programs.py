"""Calls that meet another program at a store's catalog (Python's sqlite3,
reading, writing or only connected, with the catalog in the write-ahead log
or in rollback mode): each waits for it the same five seconds, then goes on
with what that program committed or is refused "in use", naming what it
does, and changes nothing; none reads a transaction half done, or makes one
that was rolled back the catalog's. The cases run at once, each call in a
forked child (users.Child) beside a program of its own."""
import itertools
import os
import sqlite3
import subprocess
import sys
import time

import pytest

from kestrava import IoError, Store

from test_shared_machine import add, catalog, make_store, rows
from users import Child

# How long a program holds the catalog: less than the wait, and more.
SHORT, LONG = 1.0, 7.0
# What calls are waited for: five seconds, told apart from no wait and from
# the long hold however loaded the machine is.
WAIT = (4.5, 6.9)

# The other program: puts the catalog into its state, says "held", waits for
# a line, then holds it argv[3] seconds and lets go, rolling back what it
# wrote. Its write spills out of a tiny cache, so that in rollback mode its
# uncommitted pages are in the catalog file while it holds it.
HOLDER = """
import sqlite3, sys, time
catalog, state, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])
conn = sqlite3.connect(catalog, isolation_level=None, timeout=30)
if state == "reading":
    conn.execute("BEGIN")
    conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
elif state == "writing":
    conn.execute("PRAGMA cache_size=2")
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("UPDATE time_series_associations SET name = name || ' uncommitted'")
    for i in range(300):
        conn.execute("INSERT INTO store_attributes VALUES (?, ?)", ("k%d" % i, "v" * 3000))
else:
    conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
print("held", flush=True)
sys.stdin.readline()
time.sleep(hold)
if not conn.in_transaction:
    pass
elif state == "writing":
    conn.execute("ROLLBACK")
else:
    conn.execute("COMMIT")
conn.close()
"""


def names(p):
    return sorted(rows(p))


# Each call: a body for a Child that readies what the call needs, yields
# "ready", runs the call once told to go (yielding what it answered and how
# long it took), and once told that the other program is done, finishes (a
# refused call on an open store is tried again). The rows the store holds
# in the end where the call returned, or was tried again.
def timed(call):
    began = time.monotonic()
    try:
        call()
        answer = "returned"
    except IoError as e:
        answer = str(e)
    return answer, time.monotonic() - began


def open_attached(p):
    yield "ready"

    def call():
        with Store.open(p) as s:
            add(s, "added")
    yield timed(call)


def open_in_memory(p):
    yield "ready"
    opened = []

    def call():
        opened.append(Store.open(p, catalog="memory"))
        add(opened[0], "added")
    yield timed(call)
    # Saved once the other program let go: what it rolled back never
    # becomes the catalog.
    if opened:
        with opened[0] as s:
            s.persist_catalog()


def on_an_open_store(act):
    def body(p):
        with Store.open(p, catalog="memory") as s:
            add(s, "added")
            yield "ready"
            answer = timed(lambda: act(s, p))
            yield answer
            if answer[0] != "returned":
                act(s, p)
    return body


def over_the_store(make_and_call):
    def body(p):
        source = p.with_name("source.h5")
        make_store(source, ("source",))
        yield "ready"
        yield timed(lambda: make_and_call(source, p))
    return body


def create_over(source, p):
    with Store.create(p, overwrite=True, compression="none") as s:
        add(s, "made")


def persist_to_over(source, p):
    with Store.open(source) as s:
        s.persist_to(p)


# (body, rows once it returned, whether a refused call is tried again)
CALLS = {
    "open for writing, attached": (open_attached, ["added", "s0", "s1"], False),
    "open for writing, catalog in memory": (open_in_memory, ["added", "s0", "s1"], False),
    "create over the store": (over_the_store(create_over), ["made"], False),
    "persist_to over the store": (over_the_store(persist_to_over), ["source"], False),
    "persist_catalog": (on_an_open_store(lambda s, p: s.persist_catalog()),
                        ["added", "s0", "s1"], True),
    "compact, catalog in memory": (on_an_open_store(lambda s, p: s.compact()),
                                   ["added", "s0", "s1"], True),
}
STATES = ["reading", "writing", "connected"]
MODES = ["wal", "rollback"]
# What a refusal says the other program does, by its state and mode.
DOING = {("reading", "wal"): "is reading its catalog {}",
         ("writing", "wal"): "is writing its catalog {}",
         ("connected", "wal"): "has its catalog {} open",
         ("reading", "rollback"): "is reading its catalog {}",
         ("writing", "rollback"): "is writing its catalog {}"}


def test_every_call_beside_another_program_returns_once_it_is_done_or_is_in_use_after_one_wait(
        tmp_path):
    cases = list(itertools.product(CALLS, STATES, MODES, [SHORT, LONG]))
    callers, holders = [], []
    try:
        for n, (call, state, mode, hold) in enumerate(cases):
            p = tmp_path / str(n) / "s.h5"
            p.parent.mkdir()
            make_store(p)
            if mode == "rollback":
                conn = sqlite3.connect(catalog(p))
                assert conn.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
                conn.close()
            callers.append(Child(None, lambda body=CALLS[call][0], p=p: (yield from body(p))))
        assert [c.next() for c in callers] == ["ready"] * len(cases)
        for n, (call, state, mode, hold) in enumerate(cases):
            holders.append(subprocess.Popen(
                [sys.executable, "-c", HOLDER, str(catalog(tmp_path / str(n) / "s.h5")), state,
                 str(hold)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        assert [h.stdout.readline().strip() for h in holders] == ["held"] * len(cases)
        for h in holders:
            h.stdin.write("go\n")
            h.stdin.flush()
        for c in callers:
            c.go()
        answers = [c.next() for c in callers]
        for h in holders:
            assert h.wait(timeout=60) == 0
        for c in callers:
            c.finish()
    finally:
        for c in callers:
            c.kill()
        for h in holders:
            h.kill()

    for n, ((call, state, mode, hold), (answer, took), h) in enumerate(
            zip(cases, answers, holders)):
        p = tmp_path / str(n) / "s.h5"
        case = f"{call}, beside a program {state} in {mode} mode for {hold} s"
        if answer == "returned" and (call, state, mode, hold) == (
                "open for writing, attached", "reading", "wal", LONG):
            # The open shares the catalog with the reader; its close waits
            # once for the read to move the log in, as a flush does, and
            # leaves the log to the next checkpoint.
            assert WAIT[0] <= took <= WAIT[1], (case, took)
        elif answer == "returned":
            # Once the program let go at the latest; never a second wait.
            assert took < (hold + 2 if hold == SHORT else WAIT[0]), (case, took)
        else:
            assert hold == LONG, (case, answer)
            doing = DOING[(state, mode)].format(catalog(p))
            assert answer.startswith(f"the store at {p} is in use by another process, which "
                                     f"{doing} (process {h.pid})"), (case, answer)
            assert WAIT[0] <= took <= WAIT[1], (case, took)
        _, kept, tried_again = CALLS[call]
        want = kept if answer == "returned" or tried_again else ["s0", "s1"]
        assert names(p) == want, case


def locks_held(catalog_path):
    """The locks this process holds on the catalog at `catalog_path` and its
    "-shm", as the kernel lists them."""
    files = {os.stat(f).st_ino: f.name for f in (catalog_path, catalog_path.with_name(
        catalog_path.name + "-shm")) if f.exists()}
    held = set()
    with open("/proc/locks") as listed:
        for line in listed:
            fields = line.split()
            if "->" in fields or fields[1] != "POSIX" or int(fields[4]) != os.getpid():
                continue
            inode = int(fields[5].split(":")[2])
            if inode in files:
                held.add((files[inode], fields[3], fields[6], fields[7]))
    return held


def persist_catalog_of_an_open_store(p):
    s = Store.open(p, catalog="memory")
    add(s, "added")
    return s, s.persist_catalog


def create_over_the_store(p):
    def create():
        with Store.create(p, overwrite=True, compression="none") as made:
            add(made, "made")
    return None, create


def beside_its_own_reader(call, p):
    """`call` on the store at `p`, made while a connection of its own process
    (Python's sqlite3) reads the catalog in a transaction: what it answered
    and how long it took, then the rows once it was made again after that
    transaction. The connection keeps its locks through the refusal."""
    store, act = call(p)
    conn = sqlite3.connect(catalog(p), isolation_level=None)
    conn.execute("BEGIN")
    conn.execute("SELECT count(*) FROM time_series_associations").fetchone()
    held = locks_held(catalog(p))
    assert held, "the reader holds no lock"
    answer = timed(act)
    assert locks_held(catalog(p)) == held
    conn.execute("COMMIT")
    conn.close()
    act()
    if store is not None:
        store.close()
    return [answer, names(p)]


OWN_PROCESS_CALLS = {"persist_catalog": (persist_catalog_of_an_open_store, ["added", "s0", "s1"]),
                     "create over the store": (create_over_the_store, ["made"])}


def test_a_call_kept_out_by_a_connection_of_its_own_process_says_so(tmp_path):
    children = {}
    for name, (call, _) in OWN_PROCESS_CALLS.items():
        p = tmp_path / name / "s.h5"
        p.parent.mkdir()
        make_store(p)
        children[name] = Child(None, lambda call=call, p=p: beside_its_own_reader(call, p))
    for name, child in children.items():
        p = tmp_path / name / "s.h5"
        (answer, took), rows = child.next()
        assert answer.startswith(f"the store at {p} is in use by a connection of this process, "
                                 f"which is reading its catalog {catalog(p)}; "), (name, answer)
        assert "another process" not in answer and "(process" not in answer, (name, answer)
        # Not waited for: the caller's own thread keeps that connection from
        # going on.
        assert took < 2, (name, took)
        assert rows == OWN_PROCESS_CALLS[name][1], name


# Another program's switch of the catalog out of the write-ahead log, which
# needs it alone: what the journal mode is after it, or why it was refused.
SWITCH_OUT_OF_THE_LOG = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], timeout=0)
try:
    print(conn.execute("PRAGMA journal_mode=DELETE").fetchone()[0])
except sqlite3.OperationalError as e:
    print(e)
"""


def made_by_create(p):
    return Store.create(p, compression="none")


def made_by_a_rebuild(p):
    make_store(p)
    os.unlink(catalog(p))
    return Store.open_without_catalog(p)


@pytest.mark.parametrize("make", [made_by_create, made_by_a_rebuild],
                         ids=["create", "open_without_catalog"])
def test_a_store_whose_call_made_its_catalog_holds_sqlites_lock_on_it_while_open(tmp_path, make):
    # The call's own hold of the new catalog goes before SQLite opens it:
    # closing it afterwards would take SQLite's lock with it, and another
    # program could then switch the catalog out of its log under the store.
    p = tmp_path / "s.h5"
    with make(p) as s:
        add(s, "added")
        switched = subprocess.run([sys.executable, "-c", SWITCH_OUT_OF_THE_LOG, str(catalog(p))],
                                  capture_output=True, text=True, check=True).stdout.strip()
        assert switched in ("wal", "database is locked"), switched
        add(s, "later")
    assert "later" in names(p)
