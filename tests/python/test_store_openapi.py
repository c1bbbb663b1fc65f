"""The OpenAPI import and export methods: documents of association rows that
rebuild a store from a copy of its array file, refusals that change nothing,
and the argument handling of the four methods."""
import datetime as dt
import json
import shutil

import numpy as np
import pytest

import kestrava
from kestrava import (DuplicateAssociationError, DuplicateAssociationIdError,
                      InvalidParameterError, ReadOnlyStoreError, StorageError, Store,
                      SupplementalAttributeAssociation, TimeSeriesError)

from conftest import SAMPLES, START, component, hourly

KEYWORDS = ("owner_id=None, owner_category=None, owner_type=None, time_series_type=None, "
            "name=None, name_glob=None, component_field=None, zoneless=None, resolution=None, "
            "interval=None, initial_timestamp=None, length=None, features=None, "
            "features_exact=False")


def fill(store):
    """One series of every class on component 1, with features on one, and a
    derived view; the ids of the rows."""
    ids = [store.add_time_series(1, "Gen", component(), SAMPLES[name](0), features=features)
           for name, features in (("SingleTimeSeries", {"scenario": "high", "n": 3}),
                                  ("NonSequentialTimeSeries", {}),
                                  ("PersistentTimeSeries", {}), ("Deterministic", {}),
                                  ("Probabilistic", {}), ("Scenarios", {}))]
    store.add_time_series(2, "Gen", component(), hourly(np.arange(48.0), name="wind"))
    store.transform_single_time_series("PT24H", "PT24H")
    return ids


def listed(store):
    return sorted((row["id"], row["name"], row["time_series_type"]) for row in
                  store.list_metadata() if row["time_series_type"] != "PersistentTimeSeries")


def test_signatures():
    assert Store.export_time_series_associations_openapi.__text_signature__ == (
        f"($self, *, {KEYWORDS})")
    assert Store.import_time_series_associations_openapi.__text_signature__ == "($self, json)"
    assert (Store.export_supplemental_attribute_associations_openapi.__text_signature__
            == "($self)")
    assert (Store.import_supplemental_attribute_associations_openapi.__text_signature__
            == "($self, json)")


def test_an_empty_store_exports_and_imports_empty_documents(store):
    assert store.export_time_series_associations_openapi() == "[]"
    assert store.export_supplemental_attribute_associations_openapi() == "[]"
    assert store.import_time_series_associations_openapi("[]") == 0
    assert store.import_supplemental_attribute_associations_openapi(json="[]") == 0


def test_a_document_rebuilds_the_store_from_a_copy_of_its_array_file(tmp_path):
    with Store.create(tmp_path / "a.h5") as a:
        fill(a)
        a.add_supplemental_attribute_association(
            SupplementalAttributeAssociation(1, "Gen", 9, "Outage"))
        rows = a.export_time_series_associations_openapi()
        links = a.export_supplemental_attribute_associations_openapi()
        before = listed(a)
        values = {id_: a.read_by_id(id_) for id_, _, _ in before}
    shutil.copy(tmp_path / "a.h5", tmp_path / "b.h5")
    with Store.open_without_catalog(tmp_path / "b.h5") as b:
        assert b.import_time_series_associations_openapi(rows) == len(before) == 8
        assert b.import_supplemental_attribute_associations_openapi(links) == 1
        assert listed(b) == before
        for id_, value in values.items():
            assert b.read_by_id(id_) == value
        assert b.export_time_series_associations_openapi() == rows
        # A second import of the same rows is refused whole.
        with pytest.raises(DuplicateAssociationIdError):
            b.import_time_series_associations_openapi(rows)
        with pytest.raises(DuplicateAssociationError):
            b.import_supplemental_attribute_associations_openapi(links)
        assert listed(b) == before


def test_the_export_takes_the_listing_keywords(store):
    fill(store)
    one = json.loads(store.export_time_series_associations_openapi(owner_id=2))
    assert [row["name"] for row in one] == ["wind", "wind"]
    assert [row["time_series_type"] for row in one] == ["SingleTimeSeries",
                                                        "DeterministicSingleTimeSeries"]
    picked = json.loads(store.export_time_series_associations_openapi(
        features={"scenario": "high"}))
    # The derived view shares its source's features.
    assert [(row["time_series_type"], row["features"]) for row in picked] == [
        ("SingleTimeSeries", {"n": 3, "scenario": "high"}),
        ("DeterministicSingleTimeSeries", {"n": 3, "scenario": "high"})]
    with pytest.raises(InvalidParameterError, match="^cannot export PersistentTimeSeries"):
        store.export_time_series_associations_openapi(time_series_type="PersistentTimeSeries")
    with pytest.raises(TypeError):
        store.export_time_series_associations_openapi(owner_id="one")


def test_a_view_of_a_scalar_source_keeps_its_shape(store):
    fill(store)
    view = [row for row in json.loads(store.export_time_series_associations_openapi(owner_id=2))
            if row["time_series_type"] == "DeterministicSingleTimeSeries"][0]
    assert view["array_shape"] == [48]
    assert view["element_shape"] == []


def test_bad_documents_change_nothing(store, tmp_path):
    fill(store)
    rows = json.loads(store.export_time_series_associations_openapi())
    with Store.create(in_memory=True) as other:
        # No array is held: every row dangles, the first is named.
        with pytest.raises(InvalidParameterError, match="which this store does not hold"):
            other.import_time_series_associations_openapi(json.dumps(rows))
        assert other.list_metadata() == []
    before = store.list_metadata()
    spoilt = [dict(row) for row in rows]
    spoilt[-1]["element_type"] = "bogus"
    cases = [
        ("{}", StorageError, "invalid type: map, expected a sequence"),
        ("[" * 10_000 + "]" * 10_000, StorageError, "deeper than 128 levels"),
        (json.dumps(spoilt), InvalidParameterError, 'unknown element_type "bogus"'),
        (json.dumps([{"time_series_type": "PersistentTimeSeries"}]), InvalidParameterError,
         'row 0 declares time_series_type "PersistentTimeSeries", which is not one of the six'),
        # The whole text is the document: a NUL once ended it where it stood.
        ("[]\x00" + json.dumps(rows), StorageError,
         r"^serde: parse error at line 1, column 3: the text holds a NUL character \(U\+0000\)"),
        (json.dumps(rows) + "\x00 garbage", StorageError, "holds a NUL character"),
        # Text that is not JSON fails as such, whatever its rows hold.
        (json.dumps(spoilt)[:-1], StorageError, "unexpected end of input"),
    ]
    for text, error, message in cases:
        with pytest.raises(error, match=message):
            store.import_time_series_associations_openapi(text)
        assert store.list_metadata() == before
    with pytest.raises(InvalidParameterError, match="^supplemental_attribute_associations row 0 "):
        store.import_supplemental_attribute_associations_openapi('[{"component_id": "1"}]')
    links = ('[{"component_id": 1, "component_type": "Gen", "attribute_id": 2, '
             '"attribute_type": "Outage"}]')
    for text in ("[]\x00" + links, links + "\x00"):
        with pytest.raises(StorageError, match="holds a NUL character"):
            store.import_supplemental_attribute_associations_openapi(text)
    assert store.list_supplemental_attribute_associations() == []


def test_a_lone_surrogate_is_refused_as_every_text_argument_refuses_it(store):
    def refusal(call):
        with pytest.raises(UnicodeEncodeError) as info:
            call()
        return info.value.__notes__

    assert refusal(lambda: store.list_metadata(name="\ud800")) == ["while processing 'name'"]
    for call in (store.import_time_series_associations_openapi,
                 store.import_supplemental_attribute_associations_openapi):
        assert refusal(lambda: call('[{"name": "\ud800"}]')) == ["while processing 'json'"]
    assert store.list_metadata() == []


def test_json_must_be_a_str(tmp_path):
    s = Store.create(in_memory=True)
    for call in (s.import_time_series_associations_openapi,
                 s.import_supplemental_attribute_associations_openapi):
        with pytest.raises(TypeError, match="json"):
            call(b"[]")
    s.close()
    for call in (s.import_time_series_associations_openapi,
                 s.import_supplemental_attribute_associations_openapi):
        with pytest.raises(TypeError, match="json"):
            call(b"[]")
        with pytest.raises(TimeSeriesError, match="^store is closed$"):
            call("[]")
    for call in (s.export_time_series_associations_openapi,
                 s.export_supplemental_attribute_associations_openapi):
        with pytest.raises(TimeSeriesError, match="^store is closed$"):
            call()


def test_a_read_only_store_refuses_imports_after_reading_the_document(tmp_path):
    Store.create(tmp_path / "s.h5").close()
    with Store.open(tmp_path / "s.h5", read_only=True) as s:
        for call in (s.import_time_series_associations_openapi,
                     s.import_supplemental_attribute_associations_openapi):
            with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
                call("[]")
            with pytest.raises(StorageError):
                call("not json")
        assert s.export_time_series_associations_openapi() == "[]"


def test_an_import_inside_a_transaction_goes_with_its_rollback(tmp_path):
    with Store.create(tmp_path / "a.h5") as a:
        fill(a)
        rows = a.export_time_series_associations_openapi()
    shutil.copy(tmp_path / "a.h5", tmp_path / "b.h5")
    with Store.open_without_catalog(tmp_path / "b.h5") as b:
        b.begin_transaction()
        assert b.import_time_series_associations_openapi(rows) == 8
        b.rollback_transaction()
        assert b.list_metadata() == []
