"""help() describes the whole public surface: the module, every class and
exception, and every method, class method, property and module function
carries a docstring, and none of them hides a callable's signature."""
import inspect
import pydoc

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


def test_the_module_describes_itself():
    assert kestrava.__doc__.strip()


@pytest.mark.parametrize("name", CLASSES)
def test_every_class_and_exception_has_a_docstring(name):
    cls = getattr(kestrava, name)
    assert cls.__doc__ and cls.__doc__.strip(), name
    assert pydoc.render_doc(cls)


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
    inspect.signature(function)


@pytest.mark.parametrize("name", [n for n in CLASSES if getattr(kestrava, n).__text_signature__])
def test_a_class_docstring_keeps_the_constructors_signature(name):
    cls = getattr(kestrava, name)
    params = inspect.signature(cls).parameters
    assert params and "--" not in cls.__doc__.splitlines()
