"""Jobs of a pool at one store path, as modellers run them: each process
creates the store or, where it exists, opens it, with the README's own
open_store, then adds a series of its own and closes the store. Every row
arrives, and no job meets any error but StoreExistsError and "in use"."""
import json
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np

from kestrava import Store

from conftest import entries

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
JOBS = 8
ROUNDS = 3


def readme_open_store():
    """The create-or-open pattern as the README shows it."""
    text = README.read_text()
    block = re.search(r"\n((?:    .*\n|\n)*?    def open_store\(path\):\n(?:    .*\n|\n)*)", text)
    assert block, "the README shows no open_store"
    return textwrap.dedent(block.group(1))


JOB = textwrap.dedent("""
    import datetime as dt
    import json
    import sys

    import numpy as np

    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries

    # Every refusal open_store meets on its way, by kind.
    met = {}
    real_create, real_open = kestrava.Store.create, kestrava.Store.open

    def counted(call):
        def wrapper(*args, **kwargs):
            try:
                return call(*args, **kwargs)
            except Exception as e:
                kind = type(e).__name__
                if kind == "IoError" and "in use" in str(e):
                    kind = "in use"
                met.setdefault(kind, str(e))
                met[kind + " count"] = met.get(kind + " count", 0) + 1
                raise
        return wrapper

""")


def job_source():
    return JOB + readme_open_store() + textwrap.dedent("""
        # open_store finds Store when it runs: it meets the counting one.
        class Store:
            create = staticmethod(counted(real_create))
            open = staticmethod(counted(real_open))

        path, n = sys.argv[1], int(sys.argv[2])
        start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        store = open_store(path)
        store.add_time_series(n, "Gen", OwnerCategory.Component,
                              SingleTimeSeries(start, "PT1H", np.arange(24.0) + n, f"job{n}"))
        store.close()
        print(json.dumps(met))
    """)


def test_jobs_of_a_pool_create_or_open_one_store_and_every_row_arrives(tmp_path):
    source = job_source()
    for round_ in range(ROUNDS):
        path = tmp_path / f"round{round_}" / "shared.h5"
        path.parent.mkdir()
        jobs = [subprocess.Popen([sys.executable, "-c", source, str(path), str(n)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for n in range(JOBS)]
        met = {}
        for job in jobs:
            out, err = job.communicate(timeout=300)
            assert job.returncode == 0, err
            for kind, value in json.loads(out).items():
                if not kind.endswith(" count"):
                    met.setdefault(kind, value)
        assert set(met) <= {"StoreExistsError", "in use"}, met
        # Closed by every job, the store is its two files.
        assert sorted(p.name for p in entries(path.parent)) == ["shared.h5", "shared.h5.sqlite"]
        with Store.open(path, read_only=True) as s:
            rows = s.list_metadata()
            assert sorted(r["name"] for r in rows) == sorted(f"job{n}" for n in range(JOBS))
            for row, series in zip(rows, s.read_by_ids([r["id"] for r in rows])):
                n = int(row["name"][3:])
                assert list(series.data) == list(np.arange(24.0) + n)
            assert s.verify_integrity() == {"errors": [], "ok": True}
