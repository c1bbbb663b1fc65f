"""Kill harness: does a SIGKILL at a random moment ever damage what a store
had already committed?

A child process opens an on-disk store and runs workloads (single adds, bulk
adds, store attributes, ...) forever. After every call that returned it
appends one line per committed object to a log file and fsyncs it. The
parent kills the child with SIGKILL after a random delay, then a verifier
process opens the store as a user would and checks every logged object. A
kill after which anything logged is missing or different counts as a damaging
kill; the damaged store is kept for inspection and a fresh one replaces it.

    python3 tools/killtest/killtest.py --kills 300 --compression deflate --seed 1
    python3 tools/killtest/killtest.py --kills 300 --compression none --workloads single
    python3 tools/killtest/killtest.py --kills 400 --workloads \
        single,bulk,forecast,instants,remove,remove_filter,clear_owner,clear_all,\
        remove_in_transaction
    python3 tools/killtest/killtest.py --kills 300 --workloads single,remove,compact,persist
    python3 tools/killtest/killtest.py --kills 300 --workloads transaction,single
    python3 tools/killtest/killtest.py --kills 300 --workloads derive,single,remove,clear_all
    python3 tools/killtest/killtest.py --kills 300 --workloads many_transaction,many_bulk
    python3 tools/killtest/killtest.py --kills 300 --workloads all

The many_* workloads create many datasets in one call (forecasts and series
on instants of their own, each a dataset): what stresses the array file's
group structure. "all" mixes every workload.

The transaction workload adds its series one by one inside one `with
store.transaction():` block and logs each new id before the commit as a
member of that transaction; the verifier checks that a transaction left
either none or all of its members behind, whether the kill came inside the
block or while it committed.

The removal workloads pick from the series the log records as stored. They
log each series they are about to remove as no longer checked before the
call (a kill after the removal committed must not count as lost data) and,
once the call returned, as gone: the verifier then also checks that a
removed series never comes back.

Adding a workload: write `def workload_NAME(ctx)` that makes one call on
`ctx.store` and, once it returned, logs what the call committed with
`ctx.log(kind, key, value)`; register it in WORKLOADS. A record kind needs a
checker in CHECKS that the verifier runs on the reopened store with every
(key, value) of that kind: it answers a list of what is wrong (empty when
every record holds). Records of
one kind and key replace each other in log order, so a later record (a
removal, a changed attribute) overrides an earlier one.

Each store lives in a folder of its own, store-N/ in the work directory,
with every file it makes (its array file, catalog and their journals, the
persist workload's copy, a killed compaction's leftovers); its log is
log-N.jsonl beside that folder.

With --copy the verifier checks a copy of the killed store instead of the
store itself: after each kill every file of the store's folder is copied
byte for byte, as new files, into a fresh folder store-N-kill-K/, journals
included, and the verifier opens the copy. The copy must come back exactly
as the original would: its open rolls the array file back with the copied
journal. A record whose key names a file in the store's folder (the persist
workload's copy) is checked against the file of that name in the copy's
folder. Verifying the copy must leave the original alone: every file of the
original folder is to keep its inode, size and modification time, and a
change counts as damage too. A copy that verified whole is deleted at once.
The next writer goes on with the original, still as the kill left it: its
own open rolls it back, as the verifier's open rolled the copy back. The
copy was a byte snapshot of the original at the kill, so the log, which
records what the killed writer committed, holds for both, and the writers go
on appending to it; a recovery of the original gone wrong shows at the next
kill's verification. After a damaging kill the copy (as the verifier left it)
and the original (as the kill left it) are both kept and a fresh store
replaces them.

    python3 tools/killtest/killtest.py --kills 300 --copy --workloads single,bulk,persist

Each iteration prints one line (with --copy, naming the copy it verified);
the last line sums the run up. The exit status is 1 when any kill damaged
committed data.
"""
import argparse
import datetime as dt
import hashlib
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCRIPT = pathlib.Path(__file__).resolve()
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
STEPS = 8760  # a year of hours
SEED_SERIES = 20


# --- the child: workloads ---------------------------------------------------

class Context:
    """What a workload works with: the open store, a random source, a
    counter for unique names, and the fsynced log."""

    def __init__(self, store, rng, tag, log_file, live=None, derived=None, attributes=None):
        self.store = store
        self.rng = rng
        self.tag = tag
        self.counter = 0
        self._log = log_file
        # id -> owner id of every series the log says is stored, for the
        # removal workloads to pick from.
        self.live = dict(live or {})
        # ids of the derivation workload's sources and views the log says
        # are stored; only clearing the whole store removes them.
        self.derived = set(derived or ())
        # key -> the logged record of every store attribute: its value, or
        # the values it may hold where a kill cut a set short.
        self.attributes = dict(attributes or {})

    def unique(self, prefix):
        self.counter += 1
        return f"{prefix}_{self.tag}_{self.counter}"

    def series_item(self, name):
        import numpy as np
        from kestrava import OwnerCategory, SingleTimeSeries
        data = np.random.default_rng(self.rng.getrandbits(64)).normal(100.0, 20.0, STEPS)
        return {"owner_id": self.rng.randrange(1, 1 << 30), "owner_type": "Generator",
                "owner_category": OwnerCategory.Component,
                "time_series": SingleTimeSeries(START, "PT1H", data, name)}

    def log(self, kind, key, value):
        self.log_many([(kind, key, value)])

    def log_added(self, added):
        """Logs added series (id, item) with their owners; they join the
        live set."""
        records = []
        for sid, item in added:
            records.append(("owner", sid, item["owner_id"]))
            records.append(("series", sid, item_hash(item)))
            self.live[sid] = item["owner_id"]
        self.log_many(records)

    def log_removing(self, ids):
        """Before a removal: these series may go, so they are no longer
        checked; a kill between the removal's commit and a later log line
        must not count as lost data."""
        self.log_many([(kind, sid, None) for sid in ids for kind in ("series", "member")])
        for sid in ids:
            self.live.pop(sid, None)

    def log_gone(self, ids):
        """After a removal returned: these series must stay gone."""
        self.log_many([("gone", sid, True) for sid in ids])

    def log_many(self, records):
        text = "".join(json.dumps([k, key, v]) + "\n" for k, key, v in records)
        os.write(self._log, text.encode())
        os.fsync(self._log)


def open_log(path):
    """The log, opened to append: a line an earlier child's kill cut short is
    ended first, so that it never runs into the lines written after it."""
    log = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o644)
    size = os.fstat(log).st_size
    if size > 0 and os.pread(log, 1, size - 1) != b"\n":
        os.write(log, b"\n")
    return log


def read_log(path):
    """The latest value of every (kind, key) in the log, in log order; a
    line a kill cut short is dropped."""
    latest = {}
    try:
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # the kill came in the middle of this line
                try:
                    kind, key, value = json.loads(line)
                except json.JSONDecodeError:
                    continue  # cut short by a kill, ended by the next child
                latest[(kind, str(key))] = value
    except FileNotFoundError:
        pass
    return latest


def derived_series(latest):
    """ids of the derivation workload's sources and views the log records as
    stored."""
    return {int(key) for (kind, key), value in latest.items()
            if kind == "derived" and value is not None}


def live_series(latest):
    """id -> owner id of the series the log records as stored."""
    owners = {int(key): value for (kind, key), value in latest.items() if kind == "owner"}
    return {int(key): owners.get(int(key)) for (kind, key), value in latest.items()
            if kind == "series" and value is not None}


def array_hash(data):
    import numpy as np
    return hashlib.sha256(np.ascontiguousarray(data, dtype=np.float64).tobytes()).hexdigest()


def data_hash(series):
    return array_hash(series.data)


def item_hash(item):
    return data_hash(item["time_series"])


def workload_single(ctx):
    """One series added on its own, outside a transaction."""
    item = ctx.series_item(ctx.unique("single"))
    sid = ctx.store.add_time_series(item["owner_id"], item["owner_type"],
                                    item["owner_category"], item["time_series"])
    ctx.log_added([(sid, item)])


def workload_bulk(ctx):
    """A few to a hundred series in one bulk add."""
    items = [ctx.series_item(ctx.unique("bulk")) for _ in range(ctx.rng.randint(2, 100))]
    ids = ctx.store.add_time_series_bulk(items)
    ctx.log_added(list(zip(ids, items)))


def workload_attribute(ctx):
    """A store attribute set (new or replaced). Before the call the log
    records that the attribute holds its value before or the new one: a kill
    after the set committed, before the log line that follows it, leaves the
    new value, which is no damage."""
    key = f"attr_{ctx.rng.randrange(50)}"
    value = ctx.unique("value")
    before = ctx.attributes.get(key)
    either = (before if isinstance(before, list) else [before]) + [value]
    ctx.log("attribute", key, either)
    ctx.store.set_store_attribute(key, value)
    ctx.log("attribute", key, value)
    ctx.attributes[key] = value


def forecast_item(ctx):
    """A day-ahead forecast: an array in a dataset of its own."""
    import numpy as np
    from kestrava import Deterministic, OwnerCategory
    data = np.random.default_rng(ctx.rng.getrandbits(64)).normal(0.0, 1.0, (24, 48))
    return {"owner_id": ctx.rng.randrange(1, 1 << 30), "owner_type": "Generator",
            "owner_category": OwnerCategory.Component,
            "time_series": Deterministic(initial_timestamp=START, resolution="PT1H",
                                         horizon="P1D", interval="PT1H", count=48,
                                         data=data, name=ctx.unique("forecast"))}


def instants_item(ctx):
    """A series on explicit instants of its own: a new time axis."""
    import numpy as np
    from kestrava import NonSequentialTimeSeries, OwnerCategory
    n = ctx.rng.randint(10, 500)
    offsets = sorted(ctx.rng.sample(range(1, 10 * n), n))
    stamps = [START + dt.timedelta(minutes=m) for m in offsets]
    data = np.random.default_rng(ctx.rng.getrandbits(64)).normal(0.0, 1.0, n)
    return {"owner_id": ctx.rng.randrange(1, 1 << 30), "owner_type": "Generator",
            "owner_category": OwnerCategory.Component,
            "time_series": NonSequentialTimeSeries(stamps, data, ctx.unique("instants"))}


def add_item(ctx, item):
    return ctx.store.add_time_series(item["owner_id"], item["owner_type"],
                                     item["owner_category"], item["time_series"])


def workload_forecast(ctx):
    item = forecast_item(ctx)
    ctx.log_added([(add_item(ctx, item), item)])


def workload_instants(ctx):
    item = instants_item(ctx)
    ctx.log_added([(add_item(ctx, item), item)])


def workload_transaction(ctx):
    """Two to sixty yearly series added one by one in one transaction, now
    and then with a forecast and a series on instants among them. The new
    ids are logged as the transaction's members at the end of the block,
    before the commit; the series count as committed once the block has
    ended."""
    tag = ctx.unique("txn")
    makers = [ctx.series_item] * ctx.rng.randint(2, 60)
    if ctx.rng.random() < 0.5:
        makers += [lambda name: forecast_item(ctx), lambda name: instants_item(ctx)]
        ctx.rng.shuffle(makers)
    added = []
    with ctx.store.transaction():
        for make in makers:
            item = make(ctx.unique("in_txn"))
            added.append((add_item(ctx, item), item))
        ctx.log_many([("member", sid, [tag, item_hash(item)]) for sid, item in added])
    ctx.log_added(added)


def mixed_item(ctx, name):
    """A yearly series, a day-ahead forecast or a series on instants of its
    own: the last two each make a dataset of their own in the array file."""
    kind = ctx.rng.random()
    if kind < 0.4:
        return ctx.series_item(name)
    return forecast_item(ctx) if kind < 0.8 else instants_item(ctx)


def workload_many_transaction(ctx):
    """Fifty to 150 series of mixed kinds added and a few removed in one
    transaction: one commit creates many datasets, which splits the array
    groups' symbol-table and B-tree nodes and evicts metadata while it runs."""
    tag = ctx.unique("many_txn")
    doomed = pick_live(ctx, ctx.rng.randint(1, 5))
    ctx.log_removing(doomed)
    added = []
    with ctx.store.transaction():
        if doomed:
            ctx.store.remove_by_ids(doomed)
        for _ in range(ctx.rng.randint(50, 150)):
            item = mixed_item(ctx, ctx.unique("many_txn"))
            added.append((add_item(ctx, item), item))
        ctx.log_many([("member", sid, [tag, item_hash(item)]) for sid, item in added])
    ctx.log_gone(doomed)
    ctx.log_added(added)


def workload_many_bulk(ctx):
    """Seventeen to 150 series of mixed kinds in one bulk add, then a few
    removed."""
    items = [mixed_item(ctx, ctx.unique("many_bulk")) for _ in range(ctx.rng.randint(17, 150))]
    ids = ctx.store.add_time_series_bulk(items)
    ctx.log_added(list(zip(ids, items)))
    doomed = pick_live(ctx, ctx.rng.randint(1, 5))
    if doomed:
        ctx.log_removing(doomed)
        ctx.store.remove_by_ids(doomed)
        ctx.log_gone(doomed)


def pick_live(ctx, most):
    ids = sorted(ctx.live)
    return ctx.rng.sample(ids, min(most, len(ids)))


def workload_remove(ctx):
    """One to three series removed by id."""
    ids = pick_live(ctx, ctx.rng.randint(1, 3))
    if not ids:
        return
    ctx.log_removing(ids)
    ctx.store.remove_by_ids(ids)
    ctx.log_gone(ids)


def workload_remove_in_transaction(ctx):
    """Series removed and one added inside a transaction: the removed arrays
    are deleted at its commit."""
    ids = pick_live(ctx, ctx.rng.randint(1, 3))
    if not ids:
        return
    item = ctx.series_item(ctx.unique("txn"))
    ctx.log_removing(ids)
    with ctx.store.transaction():
        ctx.store.remove_by_ids(ids)
        sid = ctx.store.add_time_series(item["owner_id"], item["owner_type"],
                                        item["owner_category"], item["time_series"])
    ctx.log_gone(ids)
    ctx.log_added([(sid, item)])


def owners_of(ctx, ids):
    """The series of the owners of `ids`: a removal by owner takes them all."""
    owners = {ctx.live.get(sid) for sid in ids}
    return sorted(sid for sid, owner in ctx.live.items() if owner in owners), owners


def workload_remove_filter(ctx):
    """The series of one owner removed through the listing filter."""
    ids = pick_live(ctx, 1)
    if not ids or ctx.live.get(ids[0]) is None:
        return
    from kestrava import OwnerCategory
    doomed, owners = owners_of(ctx, ids)
    ctx.log_removing(doomed)
    ctx.store.remove_by_filter(owner_id=owners.pop(), owner_category=OwnerCategory.Component)
    ctx.log_gone(doomed)


def workload_clear_owner(ctx):
    """Every series of one owner cleared, with the time axes left unused."""
    ids = pick_live(ctx, 1)
    if not ids or ctx.live.get(ids[0]) is None:
        return
    from kestrava import OwnerCategory
    doomed, owners = owners_of(ctx, ids)
    ctx.log_removing(doomed)
    ctx.store.clear_time_series(owner_id=owners.pop(), owner_category=OwnerCategory.Component)
    ctx.log_gone(doomed)


def workload_clear_all(ctx):
    """The whole store cleared, now and then."""
    if ctx.rng.random() > 0.05:
        return
    doomed = sorted(ctx.live)
    derived = sorted(ctx.derived)
    ctx.log_removing(doomed)
    ctx.log_many([("derived", sid, None) for sid in derived])
    ctx.derived.clear()
    ctx.store.clear_time_series()
    ctx.log_gone(doomed + derived)


def derived_views(store):
    from kestrava import OwnerCategory
    return store.list_metadata(time_series_type="DeterministicSingleTimeSeries",
                               owner_category=OwnerCategory.SupplementalAttribute)


def workload_derive(ctx):
    """A yearly series added to an attribute owner, then day-long forecast
    views of every attribute series derived in one call, issued every 24, 12
    or 6 hours. Once the call returned, each new view is logged with the hash
    of the windows cut by hand from its source's values. The views live on
    attribute owners, which the removal workloads leave alone."""
    import numpy as np
    from kestrava import OwnerCategory
    attribute = OwnerCategory.SupplementalAttribute
    item = ctx.series_item(ctx.unique("source"))
    item["owner_category"] = attribute
    sid = add_item(ctx, item)
    ctx.log("derived", sid, item_hash(item))
    ctx.derived.add(sid)
    hours = ctx.rng.choice([24, 12, 6])
    before = {m["id"] for m in derived_views(ctx.store)}
    ctx.store.transform_single_time_series("PT24H", f"PT{hours}H", owner_category=attribute)
    records = []
    for view in derived_views(ctx.store):
        if view["id"] in before:
            continue
        (source,) = ctx.store.list_metadata(time_series_type="SingleTimeSeries",
                                            owner_id=view["owner_id"], owner_category=attribute,
                                            name=view["name"])
        data = ctx.store.read_by_id(source["id"]).data
        windows = np.stack([data[k * hours:k * hours + 24] for k in range(view["count"])], axis=1)
        records.append(("derived", view["id"], array_hash(windows)))
    ctx.log_many(records)
    ctx.derived.update(sid for _, sid, _ in records)


def workload_compact(ctx):
    """The array file rewritten from the live set and renamed over the old
    one; every committed series must survive a kill at any point of it."""
    ctx.store.compact()


def copy_path(ctx):
    return str(ctx.store_path) + ".copy"


def workload_persist(ctx):
    """Both halves saved as a new pair beside the store, replacing the last
    copy. The store itself must never suffer; the copy must open whole or be
    refused as mismatched (a kill between its two renames)."""
    ctx.store.persist_to(copy_path(ctx))
    ctx.log("copy", copy_path(ctx), True)


# name -> (function, weight in the default mix)
WORKLOADS = {
    "single": (workload_single, 6),
    "bulk": (workload_bulk, 1),
    "attribute": (workload_attribute, 2),
    "forecast": (workload_forecast, 2),
    "instants": (workload_instants, 2),
    "transaction": (workload_transaction, 3),
    "remove": (workload_remove, 4),
    "remove_filter": (workload_remove_filter, 2),
    "clear_owner": (workload_clear_owner, 2),
    "clear_all": (workload_clear_all, 1),
    "remove_in_transaction": (workload_remove_in_transaction, 2),
    "compact": (workload_compact, 1),
    "persist": (workload_persist, 1),
    "derive": (workload_derive, 2),
    "many_transaction": (workload_many_transaction, 2),
    "many_bulk": (workload_many_bulk, 2),
}
# The default mix leaves the removal workloads out; --workloads names them.
DEFAULT_WORKLOADS = "single,bulk,attribute"


def check_series(store, records):
    """Every series reads back with its logged data (a series being removed,
    logged as None, is not checked). One read_by_ids call
    reads them all (a group added in bulk is read once, not once per
    series); only when it fails is each series read on its own to name the
    damaged ones."""
    records = [(key, value) for key, value in records if value is not None]
    try:
        got = store.read_by_ids([int(key) for key, _ in records])
        return [f"series {key}: data differs" for (key, value), series in zip(records, got)
                if data_hash(series) != value]
    except Exception:  # noqa: BLE001 - every failure is the finding
        pass
    problems = []
    for key, value in records:
        try:
            if data_hash(store.read_by_id(int(key))) != value:
                problems.append(f"series {key}: data differs")
        except Exception as e:  # noqa: BLE001
            problems.append(f"series {key}: {type(e).__name__}: {e}")
    return problems


def check_attribute(store, records):
    """Every attribute holds its logged value, or one of the values a set
    the kill cut short leaves (None: not set)."""
    problems = []
    for key, value in records:
        try:
            got = store.get_store_attribute(key)
        except Exception as e:  # noqa: BLE001
            problems.append(f"attribute {key}: {type(e).__name__}: {e}")
            continue
        allowed = value if isinstance(value, list) else [value]
        if got not in allowed:
            problems.append(f"attribute {key}: {got!r} != "
                            + " or ".join(repr(v) for v in allowed))
    return problems


def check_gone(store, records):
    """Every series whose removal returned is still gone."""
    from kestrava import NotFoundError
    problems = []
    for key, _ in records:
        try:
            store.read_by_id(int(key))
            problems.append(f"series {key}: removed, but reads back")
        except NotFoundError:
            pass
        except Exception as e:  # noqa: BLE001
            problems.append(f"series {key}: removed; reading it gave {type(e).__name__}: {e}")
    return problems


def check_copy(store, records):
    """The copy beside the store opens with every array it references
    intact, or is refused as a mismatched pair."""
    from kestrava import MismatchedArtifactError, Store
    problems = []
    for key, _ in records:
        if not os.path.exists(key):
            problems.append(f"copy {key}: missing after a save returned")
            continue
        try:
            with Store.open(key, read_only=True) as copy:
                result = copy.verify_integrity()
                if not result["ok"]:
                    problems.append(f"copy {key}: {result['errors'][:3]}")
        except MismatchedArtifactError:
            pass
        except Exception as e:  # noqa: BLE001
            problems.append(f"copy {key}: {type(e).__name__}: {e}")
    return problems


def check_members(store, records):
    """Every transaction left none or all of its members: a member counts
    as there when its id reads back with its own data (an id a lost
    transaction held may have gone to a later series)."""
    from kestrava import NotFoundError
    by_txn = {}
    for key, member in records:
        if member is None:
            continue  # removed after its transaction committed
        tag, value = member
        try:
            there = data_hash(store.read_by_id(int(key))) == value
        except NotFoundError:
            there = False
        except Exception as e:  # noqa: BLE001
            return [f"transaction {tag}: member {key}: {type(e).__name__}: {e}"]
        by_txn.setdefault(tag, []).append(there)
    return [f"transaction {tag}: {sum(found)} of {len(found)} members are there"
            for tag, found in by_txn.items() if 0 < sum(found) < len(found)]


# record kind -> checker(store, [(key, value), ...]) -> [what is wrong, ...]
CHECKS = {
    "series": check_series,
    "member": check_members,
    "attribute": check_attribute,
    "owner": lambda store, records: [],
    "gone": check_gone,
    "copy": check_copy,
    "derived": check_series,
}


def child_seed(args):
    """Creates the store with SEED_SERIES committed series, closed cleanly."""
    from kestrava import Store
    log = open_log(args.log)
    with Store.create(args.store, compression=args.compression) as store:
        ctx = Context(store, random.Random(args.seed), "seed", log)
        for _ in range(SEED_SERIES):
            workload_single(ctx)
    os.close(log)


def child_work(args):
    """Opens the store and runs the chosen workloads until killed."""
    from kestrava import Store
    log = open_log(args.log)
    rng = random.Random(args.seed)
    chosen = [WORKLOADS[w] for w in args.workloads.split(",")]
    functions = [f for f, _ in chosen]
    weights = [w for _, w in chosen]
    latest = read_log(args.log)
    with Store.open(args.store) as store:
        ctx = Context(store, rng, f"{args.seed}", log, live_series(latest),
                      derived_series(latest),
                      {key: value for (kind, key), value in latest.items()
                       if kind == "attribute"})
        ctx.store_path = args.store
        print("ready", flush=True)
        while True:
            rng.choices(functions, weights)[0](ctx)


def relocated(latest, origin, store):
    """The records with every key that names a file in the folder of the
    store at `origin` renamed to the file of that name in `store`'s folder:
    what a record of the original says about a file there, it says about
    that file's copy."""
    origin_dir = pathlib.Path(origin).resolve().parent
    store_dir = pathlib.Path(store).resolve().parent
    moved = {}
    for (kind, key), value in latest.items():
        path = pathlib.Path(key)
        if path.is_absolute() and path.resolve().parent == origin_dir:
            key = str(store_dir / path.name)
        moved[(kind, key)] = value
    return moved


def child_verify(args):
    """Opens the store and checks every logged record; prints one JSON line.
    With --origin the store is a copy of that one, and the records naming
    files beside the original are checked against the copy's files."""
    from kestrava import Store
    latest = read_log(args.log)
    if args.origin:
        latest = relocated(latest, args.origin, args.store)
    problems = []
    try:
        store = Store.open(args.store)
    except Exception as e:  # noqa: BLE001
        print(json.dumps({"checked": 0, "problems": [f"open: {type(e).__name__}: {e}"]}))
        return
    with store:
        by_kind = {}
        for (kind, key), value in latest.items():
            by_kind.setdefault(kind, []).append((key, value))
        for kind, records in by_kind.items():
            problems.extend(CHECKS[kind](store, records))
    print(json.dumps({"checked": len(latest), "problems": problems}))


# --- the parent ---------------------------------------------------------------

def child(mode, store, log, seed, extra=()):
    cmd = [sys.executable, str(SCRIPT), "--child", mode, "--store", str(store), "--log", str(log),
           "--seed", str(seed), *extra]
    return cmd


def copy_folder(source, target):
    """Copies every file under `source` into the new folder `target` as new
    files holding the same bytes, times and mode: no links, no shared
    extents."""
    for root, _, files in os.walk(source):
        into = pathlib.Path(target) / pathlib.Path(root).relative_to(source)
        into.mkdir()
        for name in files:
            with open(pathlib.Path(root) / name, "rb") as src, open(into / name, "xb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
            shutil.copystat(pathlib.Path(root) / name, into / name)


def folder_state(folder):
    """Relative path -> (inode, size, modification time) of every file under
    `folder`: what any write, creation, deletion or replacement changes."""
    state = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = pathlib.Path(root) / name
            st = path.stat()
            state[str(path.relative_to(folder))] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return state


def changed_files(before, after):
    return sorted(name for name in before.keys() | after.keys()
                  if before.get(name) != after.get(name))


def run(args):
    rng = random.Random(args.seed)
    workdir = pathlib.Path(args.dir or tempfile.mkdtemp(prefix="killtest-"))
    workdir.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    if args.pythonpath:
        env["PYTHONPATH"] = args.pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    extra = ["--compression", args.compression, "--workloads", args.workloads]
    generation, since_fresh, damaging, runs_to_damage = 0, 0, [], []
    store = log = None

    def fresh_store():
        nonlocal generation, store, log, since_fresh
        generation += 1
        (workdir / f"store-{generation}").mkdir(exist_ok=True)
        store = workdir / f"store-{generation}" / "store.h5"
        log = workdir / f"log-{generation}.jsonl"
        since_fresh = 0
        subprocess.run(child("seed", store, log, rng.getrandbits(32), extra), env=env, check=True)

    fresh_store()
    t_start = time.monotonic()
    for n in range(1, args.kills + 1):
        c = subprocess.Popen(child("work", store, log, rng.getrandbits(32), extra), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = c.stdout.readline()
        if line != b"ready\n":
            c.wait()
            err = c.stderr.read().decode(errors="replace").strip().splitlines()
            problems = [f"writer did not start: {err[-1] if err else c.returncode}"]
        else:
            time.sleep(rng.uniform(args.min_delay, args.max_delay))
            c.send_signal(signal.SIGKILL)
            c.wait()
            problems = None
            if c.returncode != -signal.SIGKILL:
                # The writer loops until killed: ending first is a crash or an
                # exception, a finding of its own.
                err = c.stderr.read().decode(errors="replace").strip().splitlines()
                problems = [f"writer ended by itself ({c.returncode}): "
                            f"{err[-1] if err else 'no message'}"]
        c.stdout.close()
        c.stderr.close()
        since_fresh += 1
        where = ""
        if problems is None:
            target, origin = store, ()
            if args.copy:
                copy_dir = workdir / f"store-{generation}-kill-{n}"
                shutil.rmtree(copy_dir, ignore_errors=True)  # left by an earlier run in --dir
                before = folder_state(store.parent)
                copy_folder(store.parent, copy_dir)
                target, origin = copy_dir / store.name, ("--origin", str(store))
                where = f"copy {copy_dir.name} verified "
            v = subprocess.run(child("verify", target, log, 0, [*extra, *origin]), env=env,
                               capture_output=True, text=True)
            try:
                report = json.loads(v.stdout.strip().splitlines()[-1])
            except (IndexError, json.JSONDecodeError):
                report = {"checked": 0,
                          "problems": [f"verifier died ({v.returncode}): {v.stderr.strip()[-300:]}"]}
            problems = report["problems"]
            checked = report["checked"]
            if args.copy:
                touched = changed_files(before, folder_state(store.parent))
                if touched:
                    problems.append("verifying the copy changed the original: "
                                    + ", ".join(touched))
                if not problems:
                    shutil.rmtree(copy_dir)
        else:
            checked = 0
        status = "ok" if not problems else f"DAMAGED {len(problems)}: {'; '.join(problems[:3])}"
        print(f"kill {n} store {generation} {where}checked {checked} {status}", flush=True)
        if problems:
            damaging.append((n, generation, problems))
            runs_to_damage.append(since_fresh)
            fresh_store()
    elapsed = time.monotonic() - t_start
    print(f"SUMMARY compression={args.compression} workloads={args.workloads} seed={args.seed} "
          f"{'copy=yes ' if args.copy else ''}"
          f"kills={args.kills} damaging={len(damaging)} kills_to_damage={runs_to_damage} "
          f"seconds={elapsed:.0f} dir={workdir}", flush=True)
    if not args.keep and not damaging:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if damaging else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--kills", type=int, default=300)
    p.add_argument("--compression", choices=["deflate", "none"], default="deflate")
    p.add_argument("--workloads", default=DEFAULT_WORKLOADS,
                   help="comma-separated names from: " + ", ".join(WORKLOADS))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--min-delay", type=float, default=0.01, help="seconds after the store opened")
    p.add_argument("--max-delay", type=float, default=0.6)
    p.add_argument("--dir", help="work directory (default: a fresh temporary one)")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--pythonpath", help="directory holding the kestrava module to test")
    p.add_argument("--copy", action="store_true",
                   help="verify a byte copy of each killed store's folder instead of the store")
    p.add_argument("--child", choices=["seed", "work", "verify"], help=argparse.SUPPRESS)
    p.add_argument("--store", help=argparse.SUPPRESS)
    p.add_argument("--log", help=argparse.SUPPRESS)
    p.add_argument("--origin", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.workloads == "all":
        args.workloads = ",".join(WORKLOADS)
    for w in args.workloads.split(","):
        if w not in WORKLOADS:
            p.error(f"unknown workload {w!r}; known: {', '.join(WORKLOADS)}")
    if args.child:
        {"seed": child_seed, "work": child_work, "verify": child_verify}[args.child](args)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
