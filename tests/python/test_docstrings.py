"""help() describes the public surface through its callables and properties:
every method, class method, property and module function carries a docstring
that keeps its callable's signature readable. The texts of the classes are
the interface's own: the series classes are their constructor's signature
alone (PersistentTimeSeries adds its step function), the store, the
enumerations, the exceptions and the module carry none, and the constructors'
arguments are described where help() shows them, in from_values and data."""
import inspect

import pytest

import kestrava

PUBLIC = sorted(name for name in dir(kestrava) if not name.startswith("_"))
CLASSES = [name for name in PUBLIC if isinstance(getattr(kestrava, name), type)]
FUNCTIONS = [name for name in PUBLIC if callable(getattr(kestrava, name)) and name not in CLASSES]
# The class's own entries: methods, class methods and properties, and the
# context-manager pair, whose docstrings say what a with block does.
MEMBERS = [
    (cls, attr)
    for cls in CLASSES
    for attr, value in vars(getattr(kestrava, cls)).items()
    if (not attr.startswith("_") or attr in ("__enter__", "__exit__"))
    and not isinstance(value, getattr(kestrava, cls))  # the members of an enumeration
]
DESCRIPTORS = ("application_data=None, element_type=None, units=None, quantity_kind=None, "
               "unit_system=None, component_field=None, time_reference=None")
SIGNATURE_ONLY = {
    "SingleTimeSeries": "initial_timestamp, resolution, data, name",
    "NonSequentialTimeSeries": "timestamps, data, name",
    "Deterministic": "initial_timestamp, resolution, horizon, interval, count, data, name",
    "Probabilistic": ("initial_timestamp, resolution, horizon, interval, count, percentiles, "
                      "data, name"),
    "Scenarios": "initial_timestamp, resolution, horizon, interval, count, data, name",
}
SERIES = list(SIGNATURE_ONLY) + ["PersistentTimeSeries"]


@pytest.mark.parametrize("cls, attr", MEMBERS)
def test_every_method_and_property_has_a_docstring(cls, attr):
    member = vars(getattr(kestrava, cls))[attr]
    doc = member.__doc__
    assert doc and doc.strip(), f"{cls}.{attr}"
    if callable(member):
        # The docstring follows the text signature, which still reads.
        inspect.signature(getattr(getattr(kestrava, cls), attr))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_module_function_has_a_docstring(name):
    function = getattr(kestrava, name)
    assert function.__doc__ and function.__doc__.strip()
    assert "--" not in function.__doc__.splitlines()
    inspect.signature(function)


@pytest.mark.parametrize("name, own", SIGNATURE_ONLY.items())
def test_a_series_class_docstring_is_its_constructors_signature_alone(name, own):
    cls = getattr(kestrava, name)
    assert cls.__text_signature__ == f"({own}, *, {DESCRIPTORS})"
    assert cls.__doc__ in (None, "")


def test_persistent_series_docstring_is_its_signature_then_the_step_function():
    cls = kestrava.PersistentTimeSeries
    assert cls.__text_signature__ == f"(timestamps, data, name, *, {DESCRIPTORS})"
    assert "breakpoint" in cls.__doc__ and "--" not in cls.__doc__.splitlines()


def test_the_store_has_no_docstring_of_its_own():
    assert kestrava.Store.__doc__ is None
    # What the class would have said lives in its methods.
    assert "store is closed" in kestrava.Store.create.__doc__
    assert "features_exact" in kestrava.Store.list_metadata.__doc__


@pytest.mark.parametrize("name", SERIES)
def test_help_on_a_series_class_describes_every_constructor_argument(name):
    cls = getattr(kestrava, name)
    described = cls.from_values.__doc__
    for parameter in inspect.signature(cls).parameters:
        if parameter == "data":
            assert "shape (" in cls.data.__doc__, name
        else:
            assert f"{parameter}:" in described or f"{parameter}," in described, parameter


@pytest.mark.parametrize("name, layout", [
    ("SingleTimeSeries", "(N,)"), ("NonSequentialTimeSeries", "len(timestamps)"),
    ("PersistentTimeSeries", "len(timestamps)"), ("Deterministic", "(H, count)"),
    ("Probabilistic", "(P, H, count)"), ("Scenarios", "(S, H, count)"),
])
def test_the_data_property_gives_each_class_its_own_layout(name, layout):
    assert layout in getattr(kestrava, name).data.__doc__


@pytest.mark.parametrize("method", [
    "list_metadata", "has_any_time_series", "list_names", "list_owner_types",
    "remove_by_filter", "export_time_series_associations_openapi",
])
def test_every_filter_keyword_is_described_where_the_others_point(method):
    keywords = inspect.signature(getattr(kestrava.Store, method)).parameters
    described = kestrava.Store.list_metadata.__doc__
    for keyword in list(keywords)[1:]:
        assert f"{keyword}:" in described or f"{keyword}," in described, keyword
    if method != "list_metadata":
        assert "list_metadata" in getattr(kestrava.Store, method).__doc__


@pytest.mark.parametrize("listing, methods", [
    ("list_supplemental_attribute_associations", [
        "has_supplemental_attribute_association", "list_supplemental_attribute_ids",
        "list_components_with_attributes", "remove_supplemental_attribute_associations",
        "count_supplemental_attribute_associations", "count_supplemental_attributes",
        "count_components_with_attributes"]),
    ("list_parent_child_associations", [
        "has_parent_child_association", "list_children", "list_parents",
        "remove_parent_child_associations", "count_parent_child_associations"]),
])
def test_association_keywords_are_described_where_the_others_point(listing, methods):
    described = getattr(kestrava.Store, listing).__doc__
    for keyword in list(inspect.signature(getattr(kestrava.Store, listing)).parameters)[1:]:
        assert f"{keyword}:" in described or f"{keyword}," in described, keyword
    for method in methods:
        assert listing in getattr(kestrava.Store, method).__doc__, method
