import inspect

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import decode_element_values, encode_element_values

hooks = kestrava_testing
InvalidParameterError = kestrava.InvalidParameterError


def lin(p, c):
    return {"proportional": float(p), "constant": float(c)}


def quad(q, p, c):
    return {"quadratic": float(q), "proportional": float(p), "constant": float(c)}


def curve(*points):
    return [{"x": float(x), "y": float(y)} for x, y in points]


def steps(xs, ys):
    return {"x": [float(v) for v in xs], "y": [float(v) for v in ys]}


# Eight step values per composite kind, ragged ones of differing widths.
STEP_VALUES = {
    "tuple(3,f64)": [[float(i), i + 0.5, -float(i)] for i in range(8)],
    "linear_function": [lin(i, -i) for i in range(8)],
    "quadratic_function": [quad(i, i + 1, i + 2) for i in range(8)],
    "piecewise_linear": [curve(*[(j, i * j) for j in range(i % 3 + 1)]) for i in range(8)],
    "piecewise_step": [steps(range(i % 3 + 2), range(i % 3 + 1)) for i in range(8)],
}
LEADING = {1: [8], 2: [4, 2], 3: [2, 2, 2]}


def test_signatures():
    assert str(inspect.signature(decode_element_values)) == "(data, element_type, leading_dims=1)"
    assert str(inspect.signature(encode_element_values)) == "(values, element_type, leading_dims=None)"
    assert "piecewise" in decode_element_values.__doc__ and "leading_dims" in encode_element_values.__doc__


@pytest.mark.parametrize("element_type", sorted(STEP_VALUES))
@pytest.mark.parametrize("leading", [1, 2, 3])
def test_round_trip_at_every_leading_count(element_type, leading):
    values = STEP_VALUES[element_type]
    dims = LEADING[leading]
    encoded = encode_element_values(values, element_type, dims if leading > 1 else None)
    assert encoded.dtype == np.float64 and list(encoded.shape[:-1]) == dims
    assert encoded.flags.writeable and encoded.flags.owndata
    assert decode_element_values(encoded, element_type, leading) == values
    assert decode_element_values(data=encoded, element_type=element_type, leading_dims=leading) == values


@pytest.mark.parametrize("leading", [1, 2, 3])
def test_scalars_have_no_step_values(leading):
    shape = [2] * leading
    assert decode_element_values(np.zeros(shape), "f64", leading) is None
    assert decode_element_values(np.zeros(shape + [3], dtype="i8"), "tuple(3,i64)", leading) is None
    with pytest.raises(InvalidParameterError) as info:
        encode_element_values([1.0, 2.0], "f64")
    assert str(info.value) == (
        "a scalar element_type has no values to encode: pass the numpy array to add_time_series directly"
    )


def test_decoded_forms():
    array = np.array([[1.0, 2.0], [3.0, 4.0]])
    decoded = decode_element_values(array, "linear_function")
    assert decoded == [lin(1, 2), lin(3, 4)]
    assert [list(d) for d in decoded] == [["proportional", "constant"]] * 2
    assert [list(d) for d in decode_element_values(np.zeros((1, 3)), "quadratic_function")] == [
        ["quadratic", "proportional", "constant"]
    ]
    # Rows are laid out step-major over the leading axes.
    forecast = np.arange(12.0).reshape(3, 2, 2)
    assert decode_element_values(forecast, "linear_function", 2)[1] == lin(2, 3)


def test_encoding_shapes():
    two = [lin(1, 0), lin(2, 0)]
    assert encode_element_values(two, "linear_function").shape == (2, 2)
    assert encode_element_values(two, "linear_function", (1, 2)).shape == (1, 2, 2)
    assert encode_element_values([], "tuple(3,f64)").shape == (0, 3)
    # The same curve pads to the widest entry of each input and decodes unchanged.
    short = curve((0, 1))
    alone = encode_element_values([short], "piecewise_linear")
    padded = encode_element_values([short, curve((0, 1), (1, 2), (2, 3))], "piecewise_linear")
    assert alone.shape[1] < padded.shape[1]
    assert decode_element_values(padded, "piecewise_linear")[0] == short


def test_encoding_accepts_any_iterable_and_mapping():
    class Row:
        def __getitem__(self, key):
            return {"proportional": 2, "constant": True}[key]

    out = encode_element_values(iter([Row(), {"proportional": np.float32(1.5), "constant": 0, "extra": "x"}]), "linear_function")
    np.testing.assert_array_equal(out, [[2.0, 1.0], [1.5, 0.0]])
    np.testing.assert_array_equal(encode_element_values([(1, 2), np.array([3.0, 4.0])], "tuple(2,f64)"), [[1, 2], [3, 4]])


@pytest.mark.parametrize(
    "values, element_type, leading_dims, error, message",
    [
        ([lin(1, 0), lin(2, 0)], "linear_function", (3,), InvalidParameterError, "do not fill"),
        ([{"constant": 1.0}], "linear_function", None, KeyError, "proportional"),
        ([1.0], "linear_function", None, TypeError, "subscriptable"),
        (["ab"], "tuple(2,f64)", None, TypeError, "Can't extract `str` to `Vec`"),
        ([[1.0, "x"]], "tuple(2,f64)", None, TypeError, "float"),
        ([[1.0, 2.0], [3.0]], "tuple(2,f64)", None, InvalidParameterError, None),
        ([steps([0, 1], [1, 2])], "piecewise_step", None, InvalidParameterError, None),
        ([[{"x": 0.0}]], "piecewise_linear", None, KeyError, "y"),
        ([5], "piecewise_linear", None, TypeError, "iterable"),
        ([[10**400]], "tuple(1,f64)", None, OverflowError, None),
        (5, "tuple(1,f64)", None, TypeError, "iterable"),
        ([], "linear_fn", None, InvalidParameterError, "^invalid parameter: unknown element_type"),
    ],
)
def test_encoding_refusals(values, element_type, leading_dims, error, message):
    with pytest.raises(error, match=message):
        encode_element_values(values, element_type, leading_dims)


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"element_type": 3}, TypeError, "element_type"),
        ({"element_type": "linear_function", "leading_dims": "12"}, TypeError, "leading_dims"),
        ({"element_type": "linear_function", "leading_dims": [-1]}, OverflowError, "leading_dims"),
    ],
)
def test_encoding_argument_errors_name_the_argument(kwargs, error, note):
    with pytest.raises(error) as info:
        encode_element_values([], **kwargs)
    assert note in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_decoding_refusals():
    with pytest.raises(OverflowError):
        decode_element_values(np.zeros((2, 2)), "linear_function", -1)
    with pytest.raises(TypeError):
        decode_element_values(np.zeros((2, 2)), "linear_function", None)
    with pytest.raises(InvalidParameterError) as info:
        decode_element_values(np.zeros((2, 3)), "tuple(3,i64)")
    assert not str(info.value).startswith("invalid parameter: ")
    with pytest.raises(InvalidParameterError, match="^unsupported numpy dtype 'float16'"):
        decode_element_values(np.zeros((2, 2), dtype="float16"), "linear_function")
    with pytest.raises(InvalidParameterError) as info:
        decode_element_values(np.zeros((2, 2)), "Linear_Function")
    assert str(info.value).startswith("invalid parameter: unknown element_type")


EMPTY_TUPLE = (
    'an empty tuple series cannot be built from values, because a tuple\'s arity lives in its rows and there '
    'are none. Encode it with encode_element_values([], "tuple(3,i64)") and pass the array to the constructor '
    "with the same element_type=."
)
NO_VALUES = "cannot infer an element_type from an empty `values`: declare element_type= to say what the series holds."
ALL_EMPTY = (
    "cannot tell what these values are: every row is empty, which reads equally as a `piecewise_linear` curve "
    "with no points or a tuple with no fields. Declare `element_type=` to say which."
)


def disagrees(declared, implied):
    return f'element_type "{declared}" disagrees with the values, which are "{implied}". Drop the declaration -- from_values derives it.'


@pytest.mark.parametrize(
    "values, declared, implied, decoded",
    [
        ([[1.0, 2.0], [3.0, 4.0]], None, "tuple(2,f64)", None),
        ([[{"x": 0.0, "y": 1.0}]], None, "piecewise_linear", None),
        ([{"x": [0.0, 1.0], "y": [5.0]}], None, "piecewise_step", None),
        ([{"proportional": 1.0, "constant": 0.0}], None, "linear_function", None),
        ([{"quadratic": 1, "proportional": 2, "constant": 3}], None, "quadratic_function", None),
        ([[], [1.0, 2.0]], None, "tuple(0,f64)", [[], [1.0, 2.0]]),
        ([[], []], "piecewise_linear", "piecewise_linear", [[], []]),
        ([], "piecewise_step", "piecewise_step", []),
        ([], "linear_function", "linear_function", []),
        ((row for row in [[1, 2, 3]]), "tuple(3,f64)", "tuple(3,f64)", [[1.0, 2.0, 3.0]]),
        ([lin(1, 2)], "linear_function", "linear_function", [lin(1, 2)]),
    ],
)
def test_from_values_inference(values, declared, implied, decoded):
    got_type, got_values = hooks.from_values_payload(values, declared)
    assert got_type == implied
    if decoded is not None:
        assert got_values == decoded


@pytest.mark.parametrize(
    "values, declared, message",
    [
        ([[1.0]], "f64", 'from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and element_type "f64" is a scalar. A series of plain numbers is `data=` on the constructor, which needs no encoding.'),
        ([], None, NO_VALUES),
        ([], "tuple(3,i64)", EMPTY_TUPLE),
        ([1.0, 2.0], None, "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 0 is float. A series of plain numbers is `data=` on the constructor, which needs no encoding."),
        ([[], 7], None, "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 1 is int. A series of plain numbers is `data=` on the constructor, which needs no encoding."),
        ([[], []], None, ALL_EMPTY),
        ([[], []], "linear_function", 'element_type "linear_function" disagrees with the values, whose rows are all empty sequences -- which read as `piecewise_linear` curves with no points, not as "linear_function".'),
        ([[], []], "tuple(2,f64)", disagrees("tuple(2,f64)", "tuple(0,f64)")),
        ([[], [1.0, 2.0]], "tuple(2,f64)", disagrees("tuple(2,f64)", "tuple(0,f64)")),
        ([[1.0, 2.0, 3.0]], "tuple(3,i64)", disagrees("tuple(3,i64)", "tuple(3,f64)")),
        ([lin(1, 2)], "quadratic_function", disagrees("quadratic_function", "linear_function")),
        ([[1.0, 2.0]], "piecewise_linear", disagrees("piecewise_linear", "tuple(2,f64)")),
    ],
)
def test_from_values_refusals(values, declared, message):
    with pytest.raises(InvalidParameterError) as info:
        hooks.from_values_payload(values, declared)
    assert str(info.value) == message


def test_from_values_python_errors_pass_through():
    def broken():
        yield [1.0]
        raise ZeroDivisionError("mid-iteration")

    with pytest.raises(ZeroDivisionError):
        hooks.from_values_payload(broken())
    with pytest.raises(TypeError):
        hooks.from_values_payload(5)

    class BadRow:
        def __getitem__(self, key):
            raise LookupError(key)

        def __iter__(self):
            raise RuntimeError("cannot iterate")

    with pytest.raises(RuntimeError, match="cannot iterate"):
        hooks.from_values_payload([BadRow()])
    with pytest.raises(InvalidParameterError, match="^invalid parameter: unknown element_type"):
        hooks.from_values_payload([[1.0]], "tuple(x)")
