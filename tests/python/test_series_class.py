"""What every series class shares, exercised through SingleTimeSeries: the
descriptor keywords, read-only attributes, repr, equality and immutability."""
import datetime as dt
import math
import warnings
import zoneinfo

import numpy as np
import pytest

import kestrava
import kestrava_testing
from kestrava import InvalidParameterError, SingleTimeSeries

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
DENVER = zoneinfo.ZoneInfo("America/Denver")


def series(data=None, *, start=START, resolution="P1D", name="load", **descriptors):
    if data is None:
        data = np.zeros(3)
    return SingleTimeSeries(start, resolution, data, name, **descriptors)


# --- descriptor keywords -------------------------------------------------------------------------


def test_descriptor_keywords_are_stored_and_read_back():
    s = series(
        units="MW",
        quantity_kind="power",
        unit_system="component_base",
        component_field="max_active_power",
        application_data='{"k": 1}',
        element_type="tuple(3,f64)",
        time_reference="-07:00",
    )
    assert (s.units, s.quantity_kind, s.unit_system) == ("MW", "power", "component_base")
    assert (s.component_field, s.application_data) == ("max_active_power", '{"k": 1}')
    # A declared element type is not checked against the array here.
    assert s.element_type == "tuple(3,f64)"
    assert s.time_reference == "-07:00"
    assert s.initial_timestamp == START
    assert s.initial_timestamp.utcoffset() == dt.timedelta(hours=-7)


def test_unset_descriptors_read_as_none():
    s = series()
    assert [s.units, s.quantity_kind, s.unit_system, s.component_field, s.application_data] == [None] * 5
    assert s.element_type == "f64"


@pytest.mark.parametrize(
    "keyword, value, error, message",
    [
        ("unit_system", "SI", InvalidParameterError,
         "invalid unit_system \"SI\"; expected 'natural_units' or 'component_base'"),
        ("element_type", "float", InvalidParameterError, "invalid parameter: "),
        ("time_reference", "+25:00", InvalidParameterError, ""),
        ("units", b"MW", TypeError, "units"),
        ("time_reference", 0, TypeError, "time_reference"),
    ],
)
def test_descriptor_refusals(keyword, value, error, message):
    with pytest.raises(error) as info:
        series(**{keyword: value})
    assert message in str(info.value)


def test_wrong_kind_of_descriptor_is_noted_with_its_name():
    with pytest.raises(TypeError) as info:
        series(quantity_kind=1.5)
    assert info.value.__notes__ == ["while processing 'quantity_kind'"]


def test_unit_system_refusal_quotes_hostile_text():
    with pytest.raises(InvalidParameterError) as info:
        series(unit_system='a"b\n')
    assert str(info.value).startswith('invalid unit_system "a\\"b\\n";')


def test_unknown_zone_warns_at_construction_and_on_each_spelled_instant():
    with pytest.warns(UserWarning, match="Mars/Olympus_Mons"):
        s = series(time_reference="Mars/Olympus_Mons")
    assert s.time_reference == "Mars/Olympus_Mons"
    with pytest.warns(UserWarning) as caught:
        stamps = s.timestamps
    assert len(caught) == 3
    assert stamps[0] == START and stamps[0].tzinfo is UTC


def test_unknown_zone_warning_as_error_refuses_the_series():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            series(time_reference="Mars/Olympus_Mons")


# --- attributes ----------------------------------------------------------------------------------


def test_data_is_a_fresh_copy_on_every_access():
    s = series(np.array([1.0, 2.0, 3.0]))
    a, b = s.data, s.data
    assert a is not b
    a[0] = 99.0
    assert b[0] == 1.0
    assert s.data[0] == 1.0
    assert a.flags.writeable and a.flags.owndata


def test_attributes_are_read_only_and_instances_have_no_dict():
    s = series()
    for attribute in ("name", "data", "units", "length", "resolution", "timestamps"):
        with pytest.raises(AttributeError):
            setattr(s, attribute, None)
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(AttributeError):
        del s.name


def test_calling_init_again_changes_nothing():
    s = series(np.array([1.0, 2.0]), name="load")
    before = repr(s)
    s.__init__(dt.datetime(2000, 1, 1), "P1M", np.zeros(7), "other", units="MW")
    assert repr(s) == before and s.units is None
    assert list(s.data) == [1.0, 2.0]


def test_classes_are_final():
    with pytest.raises(TypeError):
        class Derived(SingleTimeSeries):
            pass


def test_series_are_unhashable():
    s = series()
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        {s}
    with pytest.raises(TypeError):
        {s: 1}


@pytest.mark.parametrize(
    "start, reference, shown, attribute_offset",
    [
        (dt.datetime(2024, 1, 1), None, "zoneless", None),
        (dt.datetime(2024, 1, 1, tzinfo=UTC), None, "utc", dt.timedelta(0)),
        (dt.datetime(2024, 1, 1, tzinfo=DENVER), None, "America/Denver", dt.timedelta(hours=-7)),
        (dt.datetime(2024, 1, 1, tzinfo=DENVER), "utc", "utc", dt.timedelta(0)),
    ],
)
def test_initial_timestamp_is_spelled_in_the_time_reference(start, reference, shown, attribute_offset):
    s = series(start=start, time_reference=reference)
    assert s.time_reference == shown
    got = s.initial_timestamp
    assert (got.utcoffset() if got.tzinfo else None) == attribute_offset
    assert got == start


def test_len_is_the_step_count():
    assert len(series(np.zeros((5, 2)))) == 5
    assert len(series(np.float64(1.0))) == 0


def test_decoded_values():
    assert series(np.zeros(3)).decoded_values() is None
    assert series(np.zeros((3, 2), dtype=np.int64), element_type="tuple(2,i64)").decoded_values() is None
    assert series(np.zeros((2, 2)), element_type="tuple(2,f64)").decoded_values() == [[0.0, 0.0]] * 2
    linear = series(np.array([[1.0, 2.0], [3.0, 4.0]]), element_type="linear_function")
    assert linear.decoded_values() == [
        {"proportional": 1.0, "constant": 2.0},
        {"proportional": 3.0, "constant": 4.0},
    ]
    with pytest.raises(TypeError):
        linear.decoded_values(1)


def test_decoded_values_reports_an_array_that_does_not_fit_its_element_type():
    with pytest.raises(InvalidParameterError):
        series(np.zeros((2, 3)), element_type="linear_function").decoded_values()


# --- repr ----------------------------------------------------------------------------------------


def test_repr_template():
    s = series(np.zeros(24), resolution="PT1H")
    assert repr(s) == (
        'SingleTimeSeries(name="load", initial_timestamp=2024-01-01 00:00:00 UTC, length=24, '
        "resolution=PT1H, shape=[24], time_reference=utc)"
    )
    assert str(s) == repr(s)


@pytest.mark.parametrize(
    "name, shown",
    [
        ("plain", '"plain"'),
        ('say "hi"', '"say \\"hi\\""'),
        ("back\\slash", '"back\\\\slash"'),
        ("tab\tcr\rlf\nnul\0", '"tab\\tcr\\rlf\\nnul\\0"'),
        ("bell\x07del\x7f", '"bell\\u{7}del\\u{7f}"'),
        ("it's é ∞", "\"it's é ∞\""),
    ],
)
def test_repr_escapes_the_name(name, shown):
    assert repr(series(name=name)).startswith(f"SingleTimeSeries(name={shown}, ")


@pytest.mark.parametrize(
    "start, reference, shown_start, shown_reference",
    [
        (dt.datetime(2024, 1, 1, 0, 0, 0, 500000, tzinfo=UTC), None, "2024-01-01 00:00:00.500 UTC", "utc"),
        (dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC), None, "2024-01-01 00:00:00.000001 UTC", "utc"),
        # A zone shows by name, the instant in UTC.
        (dt.datetime(2024, 7, 1, 12, tzinfo=DENVER), None, "2024-07-01 18:00:00 UTC", "America/Denver"),
        (dt.datetime(2024, 7, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), None,
         "2024-07-01 06:30:00 UTC", "+05:30"),
        (dt.datetime(2024, 7, 1, 12), None, "2024-07-01 12:00:00 UTC", "zoneless"),
    ],
)
def test_repr_shows_the_utc_instant_and_the_reference(start, reference, shown_start, shown_reference):
    text = repr(series(start=start, time_reference=reference))
    assert f"initial_timestamp={shown_start}," in text
    assert text.endswith(f"time_reference={shown_reference})")


def test_a_series_without_a_time_reference():
    # Only a series read back from a store can lack one.
    s = kestrava_testing.without_time_reference(series(start=dt.datetime(2024, 1, 1)))
    assert repr(s).endswith("time_reference=unspecified)")
    assert s.time_reference is None
    assert s.initial_timestamp == START and s.initial_timestamp.tzinfo is UTC
    assert s != series(start=dt.datetime(2024, 1, 1))


@pytest.mark.parametrize(
    "data, resolution, shown",
    [
        (np.zeros((24, 3)), "P1M", "length=24, resolution=P1M, shape=[24, 3]"),
        (np.float64(2.0), "PT90M", "length=0, resolution=PT1H30M, shape=[]"),
        (np.zeros(0), dt.timedelta(days=1), "length=0, resolution=P1D, shape=[0]"),
        (np.zeros(2), "P12M", "length=2, resolution=P1Y, shape=[2]"),
    ],
)
def test_repr_length_resolution_and_shape(data, resolution, shown):
    assert shown in repr(series(data, resolution=resolution))


# --- equality ------------------------------------------------------------------------------------


BASE = dict(data=np.array([0.0, 1.0, math.nan]), resolution="P1D")


@pytest.mark.parametrize(
    "change, equal",
    [
        ({}, True),
        ({"resolution": "PT24H"}, True),
        ({"resolution": dt.timedelta(days=1)}, True),
        ({"resolution": "P1M"}, False),
        ({"resolution": "PT86400.001S"}, False),
        ({"units": "MW"}, False),
        ({"units": ""}, False),
        ({"data": np.array([-0.0, 1.0, math.nan])}, False),
        ({"data": np.array([0.0, 1.0, math.nan], dtype=np.float32)}, False),
        ({"data": np.array([[0.0, 1.0, math.nan]])}, False),
        ({"name": "Load"}, False),
        ({"start": dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC)}, False),
        # The same instant spelled another way is another series.
        ({"start": dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))}, False),
        ({"time_reference": "utc"}, True),
        ({"element_type": "f64"}, True),
        ({"element_type": "tuple(1,f64)"}, False),
        ({"unit_system": "natural_units"}, False),
        ({"application_data": "x"}, False),
        ({"quantity_kind": "x"}, False),
        ({"component_field": "x"}, False),
    ],
)
def test_equality_table(change, equal):
    a = series(**BASE)
    b = series(**{**BASE, **change})
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


def test_identical_nan_bits_compare_equal_but_other_nan_bits_do_not():
    quiet = np.array([math.nan])
    payload = np.frombuffer(np.array([0x7FF8000000000001], dtype="<u8").tobytes(), dtype="<f8")
    assert series(quiet) == series(quiet.copy())
    assert series(quiet) != series(payload.copy())


@pytest.mark.parametrize(
    "other",
    [1, "load", None, kestrava.OwnerCategory.Component, kestrava.ParentChildAssociation(1, "a", 2, "b")],
)
def test_other_objects_are_never_equal(other):
    s = series()
    assert s.__eq__(other) is NotImplemented
    assert s.__ne__(other) is NotImplemented
    assert (s == other) is False and (other == s) is False
    assert (s != other) is True and (other != s) is True


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_no_ordering(op):
    a, b = series(), series()
    assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        a >= 1


def test_series_equals_itself():
    s = series(np.array([math.nan]))
    assert s == s and not (s != s)
