import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing

MAPPING = [
    ("NotFound", "NotFoundError", "time series not found"),
    ("OwnerMismatch", "OwnerMismatchError",
     "association 7 belongs to owner 5 (SupplementalAttribute), not to the expected owner 3 (Component)"),
    ("DuplicateTimeSeries", "DuplicateTimeSeriesError", "a time series with that key already exists"),
    ("DuplicateAssociation", "DuplicateAssociationError", "attribute 4 is already attached to component 2"),
    ("DuplicateAssociationId", "DuplicateAssociationIdError",
     ("association id 12 is already in use; explicit ids can only be supplied above the catalog's "
      "high-water mark, so a document's own ids fit a fresh store but not one that has already "
      "assigned ids of its own")),
    ("InvalidParameter", "InvalidParameterError", "length must be positive"),
    ("IntegrityError", "IntegrityError", "array hash mismatch"),
    ("IncompatibleFormat", "IncompatibleFormatError",
     ("store was written in on-disk format 2.0.0, but this build reads 1.1.0; the formats are "
      "incompatible and no in-place upgrade is available")),
    ("CatalogMigrationRequired", "CatalogMigrationRequiredError",
     ("the store's catalog is at revision 1, but this build writes revision 2; open the store once "
      "for writing (for example with the `kestrava` CLI) to upgrade it in place, then retry this "
      "read-only open")),
    ("CatalogTooNew", "CatalogTooNewError",
     ("the store's catalog is at revision 3, which is newer than the revision 2 this build "
      "understands; it was written by a newer kestrava and must not be opened by this one")),
    ("MismatchedArtifact", "MismatchedArtifactError",
     ("the HDF5 file and its catalog do not carry the same generation stamp (HDF5: aa, catalog: bb); "
      "they are halves of two different saves, most likely because a save was interrupted between "
      "writing the two files or because one of them was copied, replaced, or created without the other")),
    ("StoreExists", "StoreExistsError",
     ("a store already exists at /data/s.h5; creating one there would discard its arrays while "
      "leaving its catalog in place, which reopens as a store whose every array is missing. Open it "
      "instead, or create it with the explicit replacing form if you meant to discard it")),
    ("StoreInUse", "TimeSeriesError",
     ("the store at /data/s.h5 is already open in this process; a second handle would read and "
      "write the wrong packed columns. Close the existing handle first")),
    ("ReadOnlyStore", "ReadOnlyStoreError", "store is read-only"),
    ("ConnectionError", "ConnectionError", "the connection was lost"),
    ("Io", "IoError", "No such file or directory (os error 2)"),
    ("Sqlite", "StorageError", "sqlite: database is locked"),
    ("Serde", "StorageError", "serde: expected value at line 1 column 1"),
]


def test_every_engine_variant_is_mapped():
    assert [variant for variant, _, _ in MAPPING] == hooks.engine_error_variants()


@pytest.mark.parametrize("variant, class_name, message", MAPPING)
def test_engine_error_reaches_python_as_its_class_and_text(variant, class_name, message):
    with pytest.raises(kestrava.TimeSeriesError) as info:
        hooks.raise_engine_error(variant)
    assert type(info.value) is getattr(kestrava, class_name)
    assert info.value.args == (message,)


def test_python_texts_differ_from_the_engine_display_where_the_table_says():
    assert hooks.engine_error_display("DuplicateTimeSeries") == "a time series with the same key already exists"
    assert hooks.engine_error_display("InvalidParameter").startswith("invalid parameter: ")
    assert hooks.engine_error_display("Sqlite") == "sqlite error: database is locked"


def test_binding_errors_of_the_module():
    with pytest.raises(kestrava.InvalidParameterError) as info:
        hooks.raise_invalid_parameter("unknown catalog 'x'")
    assert info.value.args == ("unknown catalog 'x'",)

    with pytest.raises(kestrava.TimeSeriesError) as info:
        hooks.raise_closed_store()
    assert type(info.value) is kestrava.TimeSeriesError
    assert info.value.args == ("store is closed",)


def test_cpp_failures_become_python_exceptions():
    with pytest.raises(MemoryError):
        hooks.raise_bad_alloc()

    fatal = hooks.FatalInternalError
    assert issubclass(fatal, BaseException) and not issubclass(fatal, Exception)
    assert fatal not in [getattr(kestrava, name) for name in dir(kestrava)]
    with pytest.raises(fatal) as info:
        hooks.raise_fatal("write lock poisoned")
    assert info.value.args == ("write lock poisoned",)
