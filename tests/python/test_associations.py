import struct

import pytest

import kestrava
import kestrava_testing
from kestrava import ParentChildAssociation, SupplementalAttributeAssociation

with_id = kestrava_testing.with_id

CLASSES = [
    (SupplementalAttributeAssociation, ("component_id", "component_type", "attribute_id", "attribute_type")),
    (ParentChildAssociation, ("parent_id", "parent_type", "child_id", "child_type")),
]


def siphash13(data: bytes) -> int:
    """Reference SipHash-1-3 with both keys zero, read as a signed 64-bit value."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    words.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        rnd()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


@pytest.mark.parametrize("cls, fields", CLASSES)
def test_construction_and_properties(cls, fields):
    by_position = cls(1, "Generator", 2, "Bus")
    by_keyword = cls(**dict(zip(fields, (1, "Generator", 2, "Bus"))))
    for value in (by_position, by_keyword):
        assert [getattr(value, f) for f in fields] == [1, "Generator", 2, "Bus"]
        assert value.id is None
    assert with_id(by_position, 17).id == 17
    for name in fields + ("id", "extra"):
        with pytest.raises(AttributeError):
            setattr(by_position, name, 3)
    assert not hasattr(by_position, "__dict__")
    assert "the catalog row's id" in cls.id.__doc__.lower()
    assert "Equality and hashing are structural" in cls.__doc__


@pytest.mark.parametrize("cls, fields", CLASSES)
def test_equality_and_hash_ignore_the_id(cls, fields):
    plain = cls(1, "Generator", 2, "Bus")
    stored = with_id(plain, 40)
    assert plain == stored and not (plain != stored)
    assert hash(plain) == hash(stored)
    assert len({plain, stored, cls(1, "Generator", 2, "Bus")}) == 1
    for different in (cls(1, "Generator", 2, "Line"), cls(1, "generator", 2, "Bus"),
                      cls(2, "Generator", 1, "Bus"), cls(1, "Generator", 3, "Bus")):
        assert plain != different and not (plain == different)
    with pytest.raises(TypeError):
        plain < stored


def test_classes_never_equal_each_other():
    a = SupplementalAttributeAssociation(1, "Generator", 2, "Bus")
    b = ParentChildAssociation(1, "Generator", 2, "Bus")
    assert a != b and not (a == b)
    assert hash(a) == hash(b)  # the same fields hash the same


@pytest.mark.parametrize(
    "first_id, first_type, second_id, second_type",
    [(1, "Generator", 2, "Bus"), (-1, "", 2**63 - 1, "ä\x00"), (-(2**63), "x" * 20, 0, "y")],
)
def test_hash_is_siphash13_over_the_fixed_stream(first_id, first_type, second_id, second_type):
    stream = (struct.pack("<q", first_id) + first_type.encode() + b"\xff"
              + struct.pack("<q", second_id) + second_type.encode() + b"\xff")
    value = ParentChildAssociation(first_id, first_type, second_id, second_type)
    assert hash(value) == siphash13(stream)


def test_repr_shows_fields_in_order_and_no_id():
    value = with_id(ParentChildAssociation(1, "Generator", 2, "Bus"), 9)
    assert repr(value) == 'ParentChildAssociation(parent_id=1, parent_type="Generator", child_id=2, child_type="Bus")'
    assert repr(SupplementalAttributeAssociation(-3, "A", 4, "B")) == (
        'SupplementalAttributeAssociation(component_id=-3, component_type="A", attribute_id=4, attribute_type="B")'
    )


@pytest.mark.parametrize(
    "text, shown",
    [
        ('say "hi"', '"say \\"hi\\""'),
        ("back\\slash", '"back\\\\slash"'),
        ("\t\r\n\x00", '"\\t\\r\\n\\0"'),
        ("bell\x07", '"bell\\u{7}"'),
        ("\x7f", '"\\u{7f}"'),
        ("no\u00a0break", '"no\\u{a0}break"'),
        ("zero\u200bwidth", '"zero\\u{200b}width"'),
        ("Kraftwerk é 😀", '"Kraftwerk é 😀"'),
    ],
)
def test_repr_escapes_type_names(text, shown):
    value = SupplementalAttributeAssociation(1, text, 2, "B")
    assert repr(value) == f'SupplementalAttributeAssociation(component_id=1, component_type={shown}, attribute_id=2, attribute_type="B")'


def test_ids_accept_bool_and_index_objects():
    class Seven:
        def __index__(self):
            return 7

    value = ParentChildAssociation(True, "A", Seven(), "B")
    assert (value.parent_id, value.child_id) == (1, 7)


@pytest.mark.parametrize(
    "args, error, message, argument",
    [
        ((2**63, "A", 1, "B"), OverflowError, "Python int too large to convert to C long", "parent_id"),
        ((1, "A", -(2**63) - 1, "B"), OverflowError, "Python int too large to convert to C long", "child_id"),
        (("1", "A", 1, "B"), TypeError, "ParentChildAssociation() argument 'parent_id' must be int, not str", "parent_id"),
        ((1, 2, 1, "B"), TypeError, "ParentChildAssociation() argument 'parent_type' must be str, not int", "parent_type"),
        ((1.0, "A", 1, "B"), TypeError, "ParentChildAssociation() argument 'parent_id' must be int, not float", "parent_id"),
        ((1, "A", 1, b"B"), TypeError, "ParentChildAssociation() argument 'child_type' must be str, not bytes", "child_type"),
    ],
)
def test_bad_arguments_name_the_argument(args, error, message, argument):
    with pytest.raises(error) as info:
        ParentChildAssociation(*args)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_argument_binding_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'child_type'"):
        ParentChildAssociation(1, "A", 2)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'kind'"):
        ParentChildAssociation(1, "A", 2, "B", kind=3)
