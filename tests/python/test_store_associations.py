"""The two association tables through the Store: supplemental attributes
attached to components, and parent/child edges between components."""
import pytest

import kestrava
from kestrava import (DuplicateAssociationError, ParentChildAssociation, ReadOnlyStoreError,
                      Store, SupplementalAttributeAssociation, TimeSeriesError)

import kestrava_testing

from conftest import component, hourly
from helpers_catalog import drop_tables

SA = SupplementalAttributeAssociation
PC = ParentChildAssociation
ATTACH_FILTER = "($self, *, component_id=None, component_types=None, attribute_id=None, attribute_types=None)"
EDGE_FILTER = "($self, *, parent_id=None, parent_types=None, child_id=None, child_types=None)"


def attachments(store, **kwargs):
    return [(a.component_id, a.component_type, a.attribute_id, a.attribute_type)
            for a in store.list_supplemental_attribute_associations(**kwargs)]


def edges(store, **kwargs):
    return [(e.parent_id, e.parent_type, e.child_id, e.child_type)
            for e in store.list_parent_child_associations(**kwargs)]


def test_signatures():
    for name in ("has", "list", "remove", "count"):
        method = getattr(Store, f"{name}_supplemental_attribute_associations"
                         if name in ("list", "remove", "count")
                         else "has_supplemental_attribute_association")
        assert method.__text_signature__ == ATTACH_FILTER
    for name in ("list_supplemental_attribute_ids", "list_components_with_attributes",
                 "count_supplemental_attributes", "count_components_with_attributes"):
        assert getattr(Store, name).__text_signature__ == ATTACH_FILTER
    for name in ("has_parent_child_association", "list_parent_child_associations", "list_children",
                 "list_parents", "remove_parent_child_associations",
                 "count_parent_child_associations"):
        assert getattr(Store, name).__text_signature__ == EDGE_FILTER
    assert Store.add_supplemental_attribute_association.__text_signature__ == "($self, association)"
    assert Store.add_parent_child_associations.__text_signature__ == "($self, associations)"
    assert Store.replace_parent_child_component_id.__text_signature__ == "($self, old_id, new_id)"
    assert Store.supplemental_attribute_summary.__text_signature__ == "($self)"


def test_an_attachment_is_its_pair_of_ids(store):
    given = SA(3, "Generator", 7, "Outage")
    first = store.add_supplemental_attribute_association(given)
    assert given.id is None
    listed, = store.list_supplemental_attribute_associations()
    assert listed.id == first and listed == given
    with pytest.raises(DuplicateAssociationError, match="^attribute 7 is already attached to component 3$"):
        store.add_supplemental_attribute_association(SA(3, "Bus", 7, "Emissions"))
    with pytest.raises(DuplicateAssociationError):
        store.add_supplemental_attribute_association(listed)
    assert attachments(store) == [(3, "Generator", 7, "Outage")]
    assert store.remove_supplemental_attribute_associations() == 1
    assert store.add_supplemental_attribute_association(given) > first


def test_an_edge_is_its_ordered_pair(store):
    assert store.add_parent_child_association(PC(1, "Gen", 2, "Bus")) == 1
    assert store.add_parent_child_association(PC(2, "Bus", 1, "Gen")) == 2
    with pytest.raises(DuplicateAssociationError, match="^component 1 is already the parent of component 2$"):
        store.add_parent_child_association(PC(1, "X", 2, "Y"))
    store.add_parent_child_association(PC(4, "Bus", 4, "Bus"))
    assert store.list_children(parent_id=4) == [4] and store.list_parents(child_id=4) == [4]


def test_bulk_adds_are_all_or_nothing(store):
    with pytest.raises(DuplicateAssociationError, match="^attribute 9 is already attached to component 1$"):
        store.add_supplemental_attribute_associations([SA(1, "G", 9, "O"), SA(2, "G", 9, "O"),
                                                       SA(1, "H", 9, "P")])
    assert store.count_supplemental_attribute_associations() == 0
    with pytest.raises(DuplicateAssociationError):
        store.add_parent_child_associations([PC(1, "G", 2, "B"), PC(1, "G", 2, "B")])
    assert store.count_parent_child_associations() == 0
    ids = store.add_supplemental_attribute_associations((SA(1, "G", 9, "O"), SA(2, "G", 9, "O")))
    assert len(ids) == 2 and ids[0] < ids[1]
    assert store.add_parent_child_associations([]) == []


@pytest.mark.parametrize("bad, message", [
    (PC(1, "G", 2, "B"), "'ParentChildAssociation' object is not an instance of 'SupplementalAttributeAssociation'"),
    (None, "'None' is not an instance of 'SupplementalAttributeAssociation'"),
    ((1, "G", 2, "B"), "'tuple' object is not an instance of 'SupplementalAttributeAssociation'"),
])
def test_only_instances_of_the_class_are_taken(store, bad, message):
    with pytest.raises(TypeError) as info:
        store.add_supplemental_attribute_association(bad)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'association'"]
    with pytest.raises(TypeError, match="not an instance of 'SupplementalAttributeAssociation'"):
        store.add_supplemental_attribute_associations([SA(1, "G", 2, "O"), bad])
    assert store.count_supplemental_attribute_associations() == 0


def test_sequence_arguments():
    s = Store.create(in_memory=True)
    with pytest.raises(TypeError, match="^'generator' object is not an instance of 'Sequence'"):
        s.add_parent_child_associations(PC(i, "G", 2, "B") for i in range(2))
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`"):
        s.add_parent_child_associations("edges")
    with pytest.raises(TypeError, match="^'set' object is not an instance of 'Sequence'") as info:
        s.count_parent_child_associations(parent_types={"Gen"})
    assert info.value.__notes__ == ["while processing 'parent_types'"]
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`"):
        s.has_supplemental_attribute_association(component_types="Gen")
    with pytest.raises(TypeError):
        s.list_parents(child_types=["Bus", 3])
    # A bad item is reported on a closed store too: conversion comes first.
    s.close()
    with pytest.raises(TypeError, match="not an instance of 'ParentChildAssociation'"):
        s.add_parent_child_associations([PC(1, "G", 2, "B"), SA(1, "G", 2, "O")])
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        s.add_parent_child_associations([])


def test_endpoint_filters(store):
    store.add_supplemental_attribute_associations(
        [SA(3, "Generator", 7, "Outage"), SA(3, "Generator", 8, "Emissions"),
         SA(4, "Bus", 7, "Outage"), SA(5, "Load", 9, "Outage")])
    assert store.list_supplemental_attribute_ids(component_id=3) == [7, 8]
    assert store.list_components_with_attributes(attribute_id=7) == [3, 4]
    assert store.count_supplemental_attributes() == 3
    assert store.count_components_with_attributes() == 3
    assert store.count_supplemental_attribute_associations() == 4
    assert store.count_supplemental_attribute_associations(component_types=["Bus", "Load"]) == 2
    assert attachments(store, attribute_types=("Emissions",)) == [(3, "Generator", 8, "Emissions")]
    assert attachments(store, component_id=3, attribute_id=8) == [(3, "Generator", 8, "Emissions")]
    assert store.has_supplemental_attribute_association(component_types=[]) is False
    assert store.count_supplemental_attribute_associations(component_types=[]) == 0
    assert store.remove_supplemental_attribute_associations(component_types=[]) == 0
    assert store.remove_supplemental_attribute_associations(component_id=99) == 0
    assert store.has_supplemental_attribute_association(component_id=None) is True
    assert store.remove_supplemental_attribute_associations(attribute_id=7) == 2
    assert store.remove_supplemental_attribute_associations() == 2


def test_edges_filters(store):
    store.add_parent_child_associations([PC(1, "G", 3, "B"), PC(1, "G", 2, "B"), PC(2, "B", 1, "G")])
    assert store.list_children(parent_id=1) == [2, 3]
    assert store.list_parents(child_id=1) == [2]
    assert store.has_parent_child_association(parent_types=["B"]) is True
    assert store.remove_parent_child_associations(child_types=[]) == 0
    assert store.remove_parent_child_associations() == 3


def test_summary_and_counts_by_type(store):
    assert store.supplemental_attribute_summary() == []
    assert store.supplemental_attribute_counts_by_type() == []
    store.add_supplemental_attribute_associations(
        [SA(1, "Gen", 7, "Outage"), SA(2, "Gen", 7, "Outage"), SA(3, "Bus", 8, "Outage"),
         SA(1, "Gen", 9, "Emissions")])
    summary = store.supplemental_attribute_summary()
    assert summary == [{"component_type": "Gen", "attribute_type": "Emissions", "count": 1},
                       {"component_type": "Bus", "attribute_type": "Outage", "count": 1},
                       {"component_type": "Gen", "attribute_type": "Outage", "count": 2}]
    assert list(summary[0]) == ["component_type", "attribute_type", "count"]
    assert store.supplemental_attribute_counts_by_type() == [("Emissions", 1), ("Outage", 3)]


def test_moving_attachments(store):
    store.add_supplemental_attribute_associations([SA(3, "Generator", 7, "Outage"),
                                                   SA(3, "Generator", 8, "Outage")])
    assert store.replace_supplemental_attribute_component_id(3, 4) == 2
    assert attachments(store) == [(4, "Generator", 7, "Outage"), (4, "Generator", 8, "Outage")]
    store.add_supplemental_attribute_association(SA(5, "Bus", 1, "Outage"))
    assert store.replace_supplemental_attribute_component_id(4, 5) == 2
    assert [a[:2] for a in attachments(store)] == [(5, "Bus")] * 3
    assert store.replace_supplemental_attribute_component_id(5, 5) == 3
    assert store.replace_supplemental_attribute_component_id(11, 12) == 0
    store.add_supplemental_attribute_association(SA(3, "Generator", 7, "Outage"))
    before = attachments(store)
    with pytest.raises(DuplicateAssociationError,
                       match="^component 5 already carries an attribute that component 3 carries$"):
        store.replace_supplemental_attribute_component_id(3, 5)
    assert attachments(store) == before


def test_rewriting_edges(store):
    store.add_parent_child_associations([PC(1, "Gen", 2, "Bus"), PC(3, "Load", 1, "Gen")])
    assert store.replace_parent_child_component_id(1, 9) == 2
    assert edges(store) == [(9, "Gen", 2, "Bus"), (3, "Load", 9, "Gen")]
    store.add_parent_child_association(PC(8, "Area", 5, "Bus"))
    assert store.replace_parent_child_component_id(9, 8) == 2
    assert edges(store) == [(8, "Area", 2, "Bus"), (3, "Load", 8, "Area"), (8, "Area", 5, "Bus")]
    before = edges(store)
    store.add_parent_child_association(PC(7, "Gen", 2, "Bus"))
    with pytest.raises(DuplicateAssociationError,
                       match="^rewriting component 7 to 8 would duplicate an edge$"):
        store.replace_parent_child_component_id(7, 8)
    assert edges(store)[:3] == before
    assert store.replace_parent_child_component_id(8, 8) == 3
    assert store.replace_parent_child_component_id(7, 2) == 1
    assert edges(store)[-1] == (2, "Bus", 2, "Bus")


def test_read_only_stores_read_but_refuse_writes(tmp_path):
    path = tmp_path / "r.h5"
    with Store.create(path) as s:
        s.add_supplemental_attribute_association(SA(1, "G", 2, "O"))
        s.add_parent_child_association(PC(1, "G", 2, "B"))
    with Store.open(path, read_only=True) as s:
        assert s.count_supplemental_attribute_associations() == 1
        assert s.list_children(parent_id=1) == [2]
        for write in (lambda: s.add_supplemental_attribute_associations([]),
                      lambda: s.add_parent_child_association(PC(5, "G", 6, "B")),
                      lambda: s.remove_parent_child_associations(),
                      lambda: s.remove_supplemental_attribute_associations(),
                      lambda: s.replace_parent_child_component_id(1, 3),
                      lambda: s.replace_supplemental_attribute_component_id(1, 3)):
            with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
                write()
        assert s.count_parent_child_associations() == 1


def test_an_old_catalog_without_the_tables_answers_empty(tmp_path):
    path = tmp_path / "old.h5"
    with Store.create(path):
        pass
    drop_tables(path, "supplemental_attribute_associations", "parent_child_associations")
    with Store.open(path, read_only=True) as s:
        assert s.has_supplemental_attribute_association() is False
        assert s.has_parent_child_association() is False
        assert s.list_supplemental_attribute_associations() == []
        assert s.list_parent_child_associations() == []
        assert s.list_supplemental_attribute_ids() == [] and s.list_parents() == []
        assert s.count_supplemental_attributes() == 0
        assert s.count_parent_child_associations() == 0
        assert s.supplemental_attribute_summary() == []
        assert s.supplemental_attribute_counts_by_type() == []
        assert s.is_empty() is True


def test_a_listing_of_one_store_copies_into_another():
    with Store.create(in_memory=True) as source, Store.create(in_memory=True) as target:
        source.add_supplemental_attribute_associations([SA(1, "G", 7, "O"), SA(2, "G", 8, "O")])
        target.add_parent_child_association(PC(1, "G", 2, "B"))
        target.add_supplemental_attribute_association(SA(9, "B", 9, "O"))
        listed = source.list_supplemental_attribute_associations()
        ids = target.add_supplemental_attribute_associations(listed)
        assert ids == [2, 3]
        assert attachments(target)[1:] == attachments(source)
        copied = target.list_supplemental_attribute_associations()[1:]
        assert [a.id for a in copied] == ids and copied == listed


def test_writes_inside_a_transaction_follow_its_outcome(store):
    store.begin_transaction()
    store.add_parent_child_association(PC(1, "G", 2, "B"))
    store.add_supplemental_attribute_associations([SA(1, "G", 7, "O")])
    # The transaction's own reads see its writes.
    assert store.list_children(parent_id=1) == [2]
    store.rollback_transaction()
    assert store.count_parent_child_associations() == 0
    assert store.count_supplemental_attribute_associations() == 0
    with store.transaction():
        store.add_supplemental_attribute_association(SA(1, "G", 7, "O"))
        with pytest.raises(DuplicateAssociationError):
            store.add_supplemental_attribute_associations([SA(2, "G", 7, "O"), SA(1, "H", 7, "P")])
        # The failed batch left nothing, and the transaction goes on.
        assert store.count_supplemental_attribute_associations() == 1
        store.replace_supplemental_attribute_component_id(1, 3)
    assert attachments(store) == [(3, "G", 7, "O")]


def test_a_transaction_sqlite_rolled_back_refuses_association_writes(store):
    rolled_back = ("the open transaction was rolled back by SQLite after a failed statement, so "
                   "nothing it did remains; call rollback_transaction to discard it before "
                   "writing again")
    store.begin_transaction()
    store.add_parent_child_association(PC(1, "G", 2, "B"))
    kestrava_testing.execute_sql(store, "PRAGMA max_page_count = 1;")
    big = {f"f{i:03}": "x" * 200 for i in range(200)}
    with pytest.raises(kestrava.StorageError):
        store.add_time_series(1, "Gen", component(), hourly(range(24), name="full"), features=big)
    kestrava_testing.execute_sql(store, "PRAGMA max_page_count = 1073741823;")
    for write in (lambda: store.add_parent_child_association(PC(5, "G", 6, "B")),
                  lambda: store.add_supplemental_attribute_associations([]),
                  lambda: store.remove_parent_child_associations(),
                  lambda: store.replace_supplemental_attribute_component_id(1, 2)):
        with pytest.raises(kestrava.InvalidParameterError, match=f"^{rolled_back}$"):
            write()
    store.rollback_transaction()
    assert store.count_parent_child_associations() == 0
    assert store.add_parent_child_association(PC(5, "G", 6, "B")) > 0
