import numpy as np
import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing
InvalidParameterError = kestrava.InvalidParameterError

# numpy name, engine name, the code of arrays handed out.
DTYPES = [
    ("float64", "f64", "<f8"),
    ("float32", "f32", "<f4"),
    ("int64", "i64", "<i8"),
    ("int32", "i32", "<i4"),
    ("uint64", "u64", "<u8"),
    ("bool", "bool", "|b1"),
    ("int16", "i16", "<i2"),
    ("int8", "i8", "|i1"),
    ("uint32", "u32", "<u4"),
    ("uint16", "u16", "<u2"),
    ("uint8", "u8", "|u1"),
]


def sample(numpy_name, shape=(3, 2)):
    values = np.arange(int(np.prod(shape))).reshape(shape)
    if numpy_name == "bool":
        return values % 2 == 1
    return values.astype(numpy_name)


@pytest.mark.parametrize("numpy_name, engine_name, code", DTYPES)
@pytest.mark.parametrize("byte_order", ["<", ">"])
def test_every_dtype_round_trips_in_either_byte_order(numpy_name, engine_name, code, byte_order):
    given = sample(numpy_name)
    given = given.astype(given.dtype.newbyteorder(byte_order))
    shape, name, data = hooks.array_parts(given)
    assert (shape, name) == ([3, 2], engine_name)
    assert data == sample(numpy_name).astype(np.dtype(code)).tobytes()
    back = hooks.array_roundtrip(given)
    assert back.dtype.str == code
    np.testing.assert_array_equal(back, sample(numpy_name))


def test_arrays_handed_out_are_fresh_writable_and_own_their_memory():
    given = np.arange(6.0).reshape(3, 2)
    back = hooks.array_roundtrip(given)
    assert back.flags.writeable and back.flags.owndata and back.flags.c_contiguous
    assert not np.shares_memory(back, given)
    back[0, 0] = 99.0
    assert given[0, 0] == 0.0


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
        pytest.param(lambda a: a.T, id="transposed"),
        pytest.param(lambda a: a[::2, ::-1], id="strided"),
        pytest.param(lambda a: a.astype(">i4")[:, 1:], id="big-endian-slice"),
    ],
)
def test_layouts_are_stored_in_row_major_order_of_the_logical_shape(view):
    given = view(np.arange(12, dtype="<i4").reshape(4, 3))
    shape, name, data = hooks.array_parts(given)
    assert shape == list(given.shape) and name == "i32"
    assert data == np.ascontiguousarray(given, dtype="<i4").tobytes()
    np.testing.assert_array_equal(hooks.array_roundtrip(given), given)


def test_the_caller_array_is_left_untouched():
    given = np.arange(4, dtype=">f8")
    before = given.copy()
    hooks.array_roundtrip(given)
    assert given.dtype.str == ">f8" and given.flags.writeable
    np.testing.assert_array_equal(given, before)


@pytest.mark.parametrize(
    "given, shape",
    [
        (np.array(2.5), []),
        (np.array(7, dtype=">u2"), []),
        (np.zeros((0, 3)), [0, 3]),
        (np.zeros((2, 0, 4), dtype="int8"), [2, 0, 4]),
    ],
)
def test_zero_dimensional_and_empty_arrays(given, shape):
    got_shape, _, data = hooks.array_parts(given)
    assert got_shape == shape
    assert len(data) == given.size * given.itemsize
    back = hooks.array_roundtrip(given)
    assert back.shape == given.shape and back.flags.writeable
    np.testing.assert_array_equal(back, given)


@pytest.mark.parametrize(
    "given, name",
    [
        (np.zeros(2, dtype="float16"), "float16"),
        (np.zeros(2, dtype="complex128"), "complex128"),
        (np.array([1, "a"], dtype=object), "object"),
        (np.zeros(2, dtype="datetime64[ms]"), "datetime64[ms]"),
        (np.zeros(2, dtype="U3"), "str96"),
    ],
)
def test_unsupported_dtypes_are_refused(given, name):
    with pytest.raises(InvalidParameterError) as info:
        hooks.array_parts(given)
    assert str(info.value) == (
        f"unsupported numpy dtype '{name}' "
        "(expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)"
    )


def test_an_object_without_shape_gives_the_attribute_error():
    with pytest.raises(AttributeError, match="shape"):
        hooks.array_parts([1.0, 2.0])
