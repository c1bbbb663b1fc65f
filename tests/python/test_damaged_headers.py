"""One damaged header field of one dataset of the array file: its element
type (class, size, byte order, sign, precision), its dataspace (rank,
dimensions), its chunk shape or its filters. Whatever the field, every read
path (open, reads by id, the read of all ids, the static and forecast
readers, verify_integrity, compact) either reads what the sound store reads
or refuses with an IntegrityError naming the file and the dataset: never a
signal, a MemoryError, a hang or a wrong value. Each case runs in a child
process of its own, so a crash fails its case instead of the run."""
import concurrent.futures
import os

import pytest

import damaged_stores
import hdf5_headers

CONFIGS = {"none, single adds": ("none", False), "none, bulk add": ("none", True),
           "deflate, single adds": ("deflate", False), "deflate, bulk add": ("deflate", True)}
EVERY = tuple(CONFIGS)
# Fields whose damage does not depend on how the store was written run on
# one store of each compression and each way of adding.
TWO = ("none, single adds", "deflate, bulk add")
BIG = 0x7D << 40


def to(value):
    return lambda old: value


def plus(value):
    return lambda old: old + value


def times(factor):
    return lambda old: old * factor


def set_bits(bits):
    return lambda old: old | bits


def clear_bits(bits):
    return lambda old: old & ~bits


# (dataset, field, new value from the old one, configurations[, what each
# refusal says when not that the dataset is damaged]). Element sizes that
# once crashed the process or read back wrong values, extents that once asked
# for terabytes, and one of each other field that a reader relies on.
CASES = [
    *[("packed f32", "size", to(v), EVERY) for v in (0x100, 0x10000, 0x30000004, 0, 2, 8, 16)],
    ("packed f64", "size", to(0x5A), EVERY),
    ("hash rows", "dim 1", plus(BIG), EVERY),
    ("packed f64", "class", to(0x10), TWO),
    ("packed f64", "byte order", set_bits(0x01), TWO),
    ("packed f64", "precision", to(32), TWO),
    ("packed f64", "rank", plus(1), TWO),
    ("packed f64", "dim 0", plus(1), TWO),
    ("packed f64", "dim 1", plus(BIG), TWO),
    ("packed f64", "chunk 0", times(2), TWO),
    ("hash rows", "dim 0", to(0), TWO),
    ("hash rows", "dim 0", plus(BIG), TWO),
    ("hash rows", "size", to(2), TWO),
    ("hash rows", "sign", set_bits(0x08), TWO),
    # Another element type of the table: the catalog's and the file's
    # dtypes disagree, as they would for an array stored under another type.
    ("standalone i32", "sign", clear_bits(0x08), TWO, "is stored as u32 but the catalog says i32"),
    ("standalone i32", "dim 0", plus(BIG), TWO),
    ("standalone i32", "dim 1", times(2), TWO),
    ("standalone f32", "size", to(8), TWO),
    ("standalone f32", "dim 0", times(2), TWO),
    ("standalone f32", "dim 2", to(0), TWO),
    ("time axis", "size", to(4), TWO),
    ("time axis", "byte order", set_bits(0x01), TWO),
    ("time axis", "rank", plus(1), TWO),
    ("time axis", "dim 0", plus(BIG), TWO),
    ("forecast windows", "size", to(0x5A), TWO),
    ("forecast windows", "precision", to(32), TWO),
    ("forecast windows", "dim 0", times(2), TWO),
    ("forecast windows", "dim 1", plus(BIG), TWO),
    ("forecast windows", "chunk 1", lambda old: old // 2, TWO),
    # Compressed stores only: the shuffle's element size, the filter ids, and
    # a pipeline the library no longer sees (its message's type changed, or
    # the message before it shortened so that it is read as another), which
    # once handed out the compressed bytes as elements.
    ("packed f64", "filter 0 value 0", to(4), ("deflate, bulk add",)),
    ("forecast windows", "filter 1 id", to(3), ("deflate, single adds",)),
    ("packed f32", "filters message type", to(0), ("deflate, single adds",)),
    ("forecast windows", "message size", to(8), ("deflate, bulk add",)),
]



def case(dataset, field, change, configs, says=None):
    return dataset, field, change, configs, says


PARAMS = [pytest.param(config, dataset, field, change, says, id=f"{config}: {dataset} {field} {n}")
          for n, (dataset, field, change, configs, says) in enumerate(case(*c) for c in CASES)
          for config in configs]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's outcome, run three children at a time: {(config,
    dataset, field, change): (damaged copy, dataset path, sound, damaged)}."""
    work = tmp_path_factory.mktemp("damaged")
    sound, layout = {}, {}
    for name, (compression, bulk) in CONFIGS.items():
        base = work / f"{len(sound)}.h5"
        damaged_stores.build(base, compression, bulk)
        copy = work / f"{len(sound)}_sound.h5"
        damaged_stores.copy_with(base, copy, [])
        sound[name] = damaged_stores.run_child(copy, damaged_stores.ids())
        layout[name] = (base, damaged_stores.datasets(base))

    def run(key, target, patch):
        config = key[0]
        damaged_stores.copy_with(layout[config][0], target, [patch])
        return damaged_stores.run_child(target, damaged_stores.ids())

    jobs = int(os.environ.get("KESTRAVA_JOBS", "3"))
    out = {}
    with concurrent.futures.ThreadPoolExecutor(max(1, min(jobs, 3))) as pool:
        futures = {}
        for n, p in enumerate(PARAMS):
            config, dataset, field, change = p.values[:4]
            path, header = layout[config][1][dataset]
            offset, width = hdf5_headers.fields(header)[field]
            old = int.from_bytes(header.data[offset:offset + width], "little")
            new = change(old) % (1 << (8 * width))
            assert new != old, (dataset, field)
            target = work / f"case{n}.h5"
            key = (config, dataset, field, change)
            futures[key] = (target, path, pool.submit(run, key, target,
                                                      (offset, new.to_bytes(width, "little"))))
        for key, (target, path, future) in futures.items():
            out[key] = (target, path, sound[key[0]], future.result())
    return out


@pytest.mark.parametrize("config, dataset, field, change, says", PARAMS)
def test_a_damaged_header_field_is_refused_naming_file_and_dataset(outcomes, config, dataset,
                                                                    field, change, says):
    target, path, sound, damaged = outcomes[(config, dataset, field, change)]
    assert "crash" not in damaged, damaged["crash"]
    verdict, why = damaged_stores.verdict(sound, damaged)
    assert verdict == "refused", (verdict, why)
    # Every path that did not read what the sound store reads names the file
    # and the dataset.
    naming = says or f"damaged data in {target}: dataset {path} "
    for name, got in damaged.items():
        if got == sound[name]:
            continue
        if name == "verify_integrity":
            assert got[0] == "ok" and got[1]["errors"], got
            assert all(naming in e for e in got[1]["errors"]), got
        else:
            assert got[:2] == ["error", "IntegrityError"] and naming in got[2], (name, got)


def test_the_sound_stores_read_alike_on_every_path(outcomes):
    # The digests of one configuration's paths are those of every other: the
    # stores hold the same series however they were written.
    by_config = {}
    for (config, *_), (_, _, sound, _) in outcomes.items():
        by_config[config] = sound
    assert len(by_config) == len(CONFIGS)
    first, *rest = by_config.values()
    assert all(v[0] == "ok" for v in first.values()), first
    for other in rest:
        assert other == first


def test_a_damaged_dataset_under_a_path_that_is_not_utf8_is_named_escaped(tmp_path):
    # The messages name the file: its bytes that are not UTF-8 are shown
    # escaped, in the raised errors and in verify_integrity's report alike.
    import kestrava
    path = os.path.join(os.fsencode(tmp_path), b"caf\xe9.h5")
    damaged_stores.build(os.fsdecode(path), "none", False)
    dataset, header = damaged_stores.datasets(path)["packed f32"]
    offset, width = hdf5_headers.fields(header)["size"]
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write((0x100).to_bytes(width, "little"))
    shown = f"damaged data in {os.fsencode(tmp_path).decode()}/caf\\xe9.h5: dataset {dataset} "
    with kestrava.Store.open(os.fsdecode(path)) as store:
        with pytest.raises(kestrava.IntegrityError) as info:
            store.read_by_id(4)
        assert shown in str(info.value), str(info.value)
        report = store.verify_integrity()
    assert not report["ok"]
    assert report["errors"] and all(shown in e for e in report["errors"]), report
