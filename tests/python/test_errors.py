import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing
DISPLAY = object()  # the engine's own text of the variant

MAPPING = [
    ("NotFound", "NotFoundError", "time series not found"),
    ("OwnerMismatch", "OwnerMismatchError", DISPLAY),
    ("DuplicateTimeSeries", "DuplicateTimeSeriesError", "a time series with that key already exists"),
    ("DuplicateAssociation", "DuplicateAssociationError", "attribute 4 is already attached to component 2"),
    ("DuplicateAssociationId", "DuplicateAssociationIdError", DISPLAY),
    ("InvalidParameter", "InvalidParameterError", "length must be positive"),
    ("IntegrityError", "IntegrityError", "array hash mismatch"),
    ("IncompatibleFormat", "IncompatibleFormatError", DISPLAY),
    ("CatalogMigrationRequired", "CatalogMigrationRequiredError", DISPLAY),
    ("CatalogTooNew", "CatalogTooNewError", DISPLAY),
    ("MismatchedArtifact", "MismatchedArtifactError", DISPLAY),
    ("StoreExists", "StoreExistsError", DISPLAY),
    ("StoreInUse", "TimeSeriesError", DISPLAY),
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
    if message is DISPLAY:
        message = hooks.engine_error_display(variant)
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
