import pytest

from kestrava import OwnerCategory, TimeSeriesType

MEMBERS = [
    (OwnerCategory, "Component", 0),
    (OwnerCategory, "SupplementalAttribute", 1),
    (TimeSeriesType, "SingleTimeSeries", 0),
    (TimeSeriesType, "NonSequentialTimeSeries", 1),
    (TimeSeriesType, "PersistentTimeSeries", 2),
    (TimeSeriesType, "Deterministic", 3),
    (TimeSeriesType, "DeterministicSingleTimeSeries", 4),
    (TimeSeriesType, "Probabilistic", 5),
    (TimeSeriesType, "Scenarios", 6),
]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_member_value_text_and_identity(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert member is getattr(cls, name)
    assert int(member) == value
    assert member == value and not (member != value)
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"


def test_python_values_are_not_the_stored_codes():
    # Deterministic is stored as 2 but is 3 in Python.
    assert TimeSeriesType.Deterministic == 3
    assert TimeSeriesType.Deterministic != 2
    assert int(TimeSeriesType.PersistentTimeSeries) == 2


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (OwnerCategory.SupplementalAttribute, True, True),
        (OwnerCategory.Component, False, True),
        (OwnerCategory.Component, 0.0, False),
        (OwnerCategory.Component, "Component", False),
        (OwnerCategory.Component, None, False),
        (OwnerCategory.Component, TimeSeriesType.SingleTimeSeries, False),
        (TimeSeriesType.Scenarios, TimeSeriesType.Scenarios, True),
        (TimeSeriesType.Scenarios, TimeSeriesType.Probabilistic, False),
        (TimeSeriesType.Scenarios, 2**100, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is not equal


def test_objects_with_index_compare_as_their_integer():
    class Six:
        def __index__(self):
            return 6

    class Broken:
        def __index__(self):
            raise RuntimeError("no")

    assert TimeSeriesType.Scenarios == Six()
    assert (TimeSeriesType.Scenarios == Broken()) is False


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("other", [OwnerCategory.SupplementalAttribute, 1])
def test_ordering_is_refused(op, other):
    with pytest.raises(TypeError):
        eval(f"left {op} right", {"left": OwnerCategory.Component, "right": other})


@pytest.mark.parametrize("cls", [OwnerCategory, TimeSeriesType])
def test_no_constructor_no_hash_no_doc_no_attributes(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0)
    member = getattr(cls, "Component" if cls is OwnerCategory else "Scenarios")
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member}
    assert cls.__doc__ is None
    with pytest.raises(AttributeError):
        member.extra = 1
