import numpy as np
import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing
InvalidParameterError = kestrava.InvalidParameterError


class Text(str):
    pass


class Count(int):
    pass


@pytest.mark.parametrize(
    "value, kind",
    [
        (True, "Bool"),
        (False, "Bool"),
        (1, "Int"),
        (-(2**63), "Int"),
        (Count(3), "Int"),
        (1.0, "Float"),
        (np.float64(2.5), "Float"),
        (float("nan"), "Float"),
        ("x", "Str"),
        (Text("y"), "Str"),
    ],
)
def test_feature_value_kinds(value, kind):
    assert hooks.feature_kinds({"f": value}) == [("f", kind)]


@pytest.mark.parametrize(
    "value, name",
    [
        (np.int64(3), "int64"),
        (np.bool_(True), np.bool_.__name__),
        ([1], "list"),
        (None, "NoneType"),
        (b"x", "bytes"),
    ],
)
def test_other_feature_values_are_refused(value, name):
    with pytest.raises(InvalidParameterError) as info:
        hooks.feature_kinds({"f": value})
    assert str(info.value) == f"feature values must be int, float, bool, or str; got {name}"


def test_feature_refusals_from_python():
    with pytest.raises(OverflowError):
        hooks.feature_kinds({"f": 2**63})
    with pytest.raises(TypeError):
        hooks.feature_kinds({1: "x"})
    with pytest.raises(TypeError):
        hooks.feature_kinds([("f", 1)])


def test_features_round_trip_in_name_order():
    given = {"zone": "west", "Area": 2, "b": 0.5, "a": True, "é": "x"}
    back = hooks.features_roundtrip(given)
    assert back == given
    assert list(back) == ["Area", "a", "b", "zone", "é"]
    assert type(back["a"]) is bool and type(back["Area"]) is int
    assert hooks.features_roundtrip(None) == {} and hooks.features_roundtrip({}) == {}
