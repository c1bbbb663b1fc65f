import inspect

import pytest

import kestrava
import kestrava_testing

EXCEPTIONS = [
    "TimeSeriesError",
    "NotFoundError",
    "OwnerMismatchError",
    "DuplicateTimeSeriesError",
    "DuplicateAssociationError",
    "DuplicateAssociationIdError",
    "InvalidParameterError",
    "IntegrityError",
    "ReadOnlyStoreError",
    "IoError",
    "ConnectionError",
    "IncompatibleFormatError",
    "StorageError",
    "StoreExistsError",
    "MismatchedArtifactError",
    "CatalogMigrationRequiredError",
    "CatalogTooNewError",
]

CLASSES = [
    "Store",
    "Transaction",
    "SingleTimeSeries",
    "NonSequentialTimeSeries",
    "PersistentTimeSeries",
    "Deterministic",
    "Probabilistic",
    "Scenarios",
    "TimeSeriesType",
    "OwnerCategory",
    "SupplementalAttributeAssociation",
    "ParentChildAssociation",
    "StaticReader",
    "ForecastReader",
]


def test_module_is_filled_in_its_fixed_order():
    public = [name for name in vars(kestrava) if not name.startswith("_") or name == "__version__"]
    assert public == CLASSES + EXCEPTIONS + [
        "__version__", "init_tracing", "decode_element_values", "encode_element_values"]
    assert kestrava.__version__ == "0.14.1"
    assert kestrava.__doc__ == ""


def test_exception_hierarchy_is_flat_under_time_series_error():
    base = kestrava.TimeSeriesError
    assert base.__bases__ == (Exception,)
    for name in EXCEPTIONS[1:]:
        cls = getattr(kestrava, name)
        assert cls.__bases__ == (base,), name
        assert cls.__module__ == "kestrava" and cls.__qualname__ == name
        assert cls.__doc__ is None


@pytest.mark.parametrize("name, builtin", [("ConnectionError", ConnectionError), ("IoError", OSError)])
def test_connection_and_io_errors_are_not_the_builtins(name, builtin):
    cls = getattr(kestrava, name)
    assert cls is not builtin
    assert not issubclass(cls, builtin)
    with pytest.raises(kestrava.TimeSeriesError):
        try:
            kestrava_testing.raise_engine_error("ConnectionError" if name == "ConnectionError" else "Io")
        except builtin:  # a handler for the built-in class must not catch it
            pytest.fail("caught by the built-in handler")


def test_reimport_reuses_the_class_objects():
    import importlib.util
    import sys

    spec = importlib.util.find_spec("kestrava")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.NotFoundError is kestrava.NotFoundError
    assert again.OwnerCategory is kestrava.OwnerCategory
    assert again.OwnerCategory.Component is kestrava.OwnerCategory.Component
    assert sys.modules["kestrava"] is kestrava


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_belong_to_the_module(name):
    cls = getattr(kestrava, name)
    assert cls.__module__ == "kestrava"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_text_signatures():
    assert str(inspect.signature(kestrava.init_tracing)) == "(filter)"
    assert (
        str(inspect.signature(kestrava.SupplementalAttributeAssociation))
        == "(component_id, component_type, attribute_id, attribute_type)"
    )
    assert (
        str(inspect.signature(kestrava.ParentChildAssociation))
        == "(parent_id, parent_type, child_id, child_type)"
    )
    assert "--" not in kestrava.init_tracing.__doc__
    assert "warn,kestrava_core=trace" in kestrava.init_tracing.__doc__
