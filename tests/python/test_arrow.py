"""The pyarrow exchange: to_arrow/from_arrow of the three static classes,
the tables they write, the foreign tables they read or refuse, and
Deterministic.to_arrow_windows."""
import datetime as dt
import inspect
import subprocess
import sys
import textwrap
import warnings
import zoneinfo

import numpy as np
import pytest

from kestrava import (Deterministic, InvalidParameterError, NonSequentialTimeSeries,
                      PersistentTimeSeries, SingleTimeSeries)

pa = pytest.importorskip("pyarrow")

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
STATIC = [SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries]
DESCRIPTORS = dict(units="MW", quantity_kind="power", unit_system="natural_units",
                   component_field="max_active_power", application_data='{"k": 1}')
# 2024-01-01T00:00:00Z in milliseconds.
T0 = 1_704_067_200_000
HOUR = 3_600_000


def table(ts, values, ts_type=pa.timestamp("ms", "UTC"), metadata=None, value_type=None):
    return pa.table({"timestamp": pa.array(ts, type=ts_type),
                     "value": pa.array(values, type=value_type)}, metadata=metadata)


def metadata(t):
    return {k.decode(): v.decode() for k, v in t.schema.metadata.items()}


def unspecified(series):
    """The series without a time reference, read from its own table."""
    t = series.to_arrow()
    t = t.replace_schema_metadata({**metadata(t), "time_reference": "unspecified"})
    out = type(series).from_arrow(t)
    assert out.time_reference is None
    assert metadata(out.to_arrow())["time_reference"] == "unspecified"
    return out


def explicit(cls, hours, data, name="x", **kw):
    return cls([START + dt.timedelta(hours=h) for h in hours], data, name, **kw)


# --- round trips ---------------------------------------------------------------------------------


ROUND_TRIPS = {
    "single f64": lambda: SingleTimeSeries(START, "PT1H", np.arange(24.0), "load"),
    "single described": lambda: SingleTimeSeries(START, "PT15M", np.arange(8.0), "load",
                                                 **DESCRIPTORS),
    "single nested i32": lambda: SingleTimeSeries(
        START, "P1D", np.arange(24, dtype=np.int32).reshape(4, 2, 3), "shape"),
    "single months from Jan 31": lambda: SingleTimeSeries(
        dt.datetime(2024, 1, 31, tzinfo=UTC), "P1M", np.arange(5.0), "monthly"),
    "single zoneless": lambda: SingleTimeSeries(dt.datetime(2024, 3, 1), "PT1H", np.ones(3), "z"),
    "single offset": lambda: SingleTimeSeries(
        dt.datetime(2024, 3, 1, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
        "PT1H", np.ones(3), "o"),
    "single zone": lambda: SingleTimeSeries(
        dt.datetime(2024, 3, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")), "PT1H",
        np.ones(3, dtype=np.uint8), "b"),
    "single unspecified": lambda: unspecified(SingleTimeSeries(START, "PT1H", np.ones(2), "u")),
    "single linear functions": lambda: SingleTimeSeries.from_values(
        START, "PT1H", [{"proportional": 1.0, "constant": 2.0}] * 3, "cost"),
    "single bool": lambda: SingleTimeSeries(START, "PT1H", np.array([True, False, True]), "on"),
    "non-sequential tuple": lambda: explicit(
        NonSequentialTimeSeries, [0, 1, 5], np.arange(6.0).reshape(3, 2), "pairs",
        element_type="tuple(2,f64)", **DESCRIPTORS),
    "non-sequential before 1970": lambda: NonSequentialTimeSeries(
        [dt.datetime(1960, 5, 1, 0, 0, 0, 1000, tzinfo=UTC), dt.datetime(1970, 1, 1, tzinfo=UTC)],
        np.array([-1, 1], dtype=np.int64), "old"),
    "non-sequential empty": lambda: NonSequentialTimeSeries([], np.zeros(0), "empty"),
    "persistent zoneless": lambda: PersistentTimeSeries(
        [dt.datetime(2024, 1, 1) + dt.timedelta(days=i) for i in range(3)],
        np.array([1.5, 2.5, 3.5], dtype=np.float32), "price", units="EUR/MWh"),
}


@pytest.mark.parametrize("make", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_gives_an_equal_series(make):
    series = make()
    back = type(series).from_arrow(series.to_arrow())
    assert back == series
    assert back.time_reference == series.time_reference
    assert back.element_type == series.element_type


def test_parquet_keeps_everything(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    series = ROUND_TRIPS["non-sequential tuple"]()
    pq.write_table(series.to_arrow(), tmp_path / "s.parquet")
    assert NonSequentialTimeSeries.from_arrow(pq.read_table(tmp_path / "s.parquet")) == series


def test_a_table_of_one_class_reads_as_another():
    persistent = explicit(PersistentTimeSeries, [0, 2, 3], np.array([1.0, 2.0, 3.0]), "p")
    ns = NonSequentialTimeSeries.from_arrow(persistent.to_arrow())
    assert ns == explicit(NonSequentialTimeSeries, [0, 2, 3], np.array([1.0, 2.0, 3.0]), "p",
                          time_reference="utc")
    single = SingleTimeSeries(START, "PT1H", np.arange(3.0), "s")
    assert PersistentTimeSeries.from_arrow(single.to_arrow()).timestamps == single.timestamps


# --- the written table ---------------------------------------------------------------------------


def test_scalar_table_layout_and_metadata():
    series = SingleTimeSeries(START, "PT1H", np.array([1.0, 2.0]), "load", **DESCRIPTORS)
    t = series.to_arrow()
    assert t.column_names == ["timestamp", "value"]
    assert t.schema.field("timestamp").type == pa.timestamp("ms", "UTC")
    assert t.schema.field("value").type == pa.float64()
    assert t.column("timestamp").cast(pa.int64()).to_pylist() == [T0, T0 + HOUR]
    assert t.column("value").to_pylist() == [1.0, 2.0]
    assert list(t.schema.metadata) == sorted(t.schema.metadata)
    assert metadata(t) == {
        "application_data": '{"k": 1}', "component_field": "max_active_power",
        "element_shape": "[]", "element_type": "f64", "name": "load", "quantity_kind": "power",
        "resolution": "PT1H", "time_reference": "utc", "time_series_type": "SingleTimeSeries",
        "unit_system": "natural_units", "units": "MW"}


def test_optional_keys_are_left_out_and_explicit_classes_have_no_resolution():
    t = explicit(PersistentTimeSeries, [0], np.ones(1), "p").to_arrow()
    assert metadata(t) == {"element_shape": "[]", "element_type": "f64", "name": "p",
                           "time_reference": "utc", "time_series_type": "PersistentTimeSeries"}


@pytest.mark.parametrize("dtype, arrow_type", [
    (np.float64, pa.float64()), (np.float32, pa.float32()), (np.int64, pa.int64()),
    (np.int32, pa.int32()), (np.int16, pa.int16()), (np.int8, pa.int8()),
    (np.uint64, pa.uint64()), (np.uint32, pa.uint32()), (np.uint16, pa.uint16()),
    (np.uint8, pa.uint8()), (np.bool_, pa.bool_())])
def test_value_type_follows_the_dtype(dtype, arrow_type):
    series = SingleTimeSeries(START, "PT1H", np.ones(3, dtype=dtype), "x")
    t = series.to_arrow()
    assert t.schema.field("value").type == arrow_type
    assert SingleTimeSeries.from_arrow(t) == series


def test_nested_element_axes_write_fixed_size_lists():
    series = SingleTimeSeries(START, "PT1H", np.arange(12.0).reshape(2, 2, 3), "n")
    t = series.to_arrow()
    assert t.schema.field("value").type == pa.list_(pa.list_(pa.float64(), 3), 2)
    assert t.column("value").to_pylist() == [[[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]],
                                             [[6.0, 7.0, 8.0], [9.0, 10.0, 11.0]]]
    assert metadata(t)["element_shape"] == "[2,3]"


def test_big_endian_data_is_written_in_native_order():
    data = np.arange(3.0).astype(">f8")
    t = SingleTimeSeries(START, "PT1H", data, "be").to_arrow()
    assert t.column("value").to_pylist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("start, zone, spelled", [
    (START, "UTC", "utc"),
    (dt.datetime(2024, 1, 1), None, "zoneless"),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(-dt.timedelta(minutes=90))), "-01:30", "-01:30"),
    (dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("America/New_York")), "America/New_York",
     "America/New_York"),
])
def test_timestamp_zone_spells_the_time_reference(start, zone, spelled):
    t = SingleTimeSeries(start, "PT1H", np.ones(2), "x").to_arrow()
    assert t.schema.field("timestamp").type == pa.timestamp("ms", zone)
    assert metadata(t)["time_reference"] == spelled


def test_zoneless_timestamps_hold_the_wall_clock():
    t = SingleTimeSeries(dt.datetime(2024, 1, 1, 6), "PT1H", np.ones(1), "x").to_arrow()
    assert t.column("timestamp").cast(pa.int64()).to_pylist() == [T0 + 6 * HOUR]


def test_instants_before_1970_are_negative_milliseconds():
    series = NonSequentialTimeSeries([dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)],
                                     np.ones(1), "old")
    assert series.to_arrow().column("timestamp").cast(pa.int64()).to_pylist() == [-1]


def test_unknown_zone_writes_utc_after_a_warning_and_reads_back_with_the_zone():
    with pytest.warns(UserWarning):
        series = SingleTimeSeries(START, "PT1H", np.ones(2), "x",
                                  time_reference="Etc/Nowhere_Land")
    with pytest.warns(UserWarning, match="Etc/Nowhere_Land") as caught:
        t = series.to_arrow()
    assert len(caught) == 1
    assert t.schema.field("timestamp").type == pa.timestamp("ms", "UTC")
    assert metadata(t)["time_reference"] == "Etc/Nowhere_Land"
    with pytest.warns(UserWarning):
        assert SingleTimeSeries.from_arrow(t).time_reference == "Etc/Nowhere_Land"


def test_unknown_zone_warning_as_error_makes_no_table():
    with pytest.warns(UserWarning):
        series = SingleTimeSeries(START, "PT1H", np.ones(2), "x",
                                  time_reference="Etc/Nowhere_Land")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="Etc/Nowhere_Land"):
            series.to_arrow()


def test_empty_single_series_writes_a_table_that_is_refused_for_want_of_an_anchor():
    t = SingleTimeSeries(START, "PT1H", np.zeros(0), "e").to_arrow()
    assert t.num_rows == 0
    with pytest.raises(InvalidParameterError, match="this table has no rows"):
        SingleTimeSeries.from_arrow(t)


# --- what to_arrow refuses rather than rounds ----------------------------------------------------


@pytest.mark.parametrize("make, message", [
    (lambda: SingleTimeSeries(dt.datetime(2024, 1, 1, 0, 0, 0, 500, tzinfo=UTC), "PT1H",
                              np.ones(2), "x"),
     "the instant 2024-01-01 00:00:00.000500 UTC has a part below a millisecond"),
    (lambda: NonSequentialTimeSeries(
        [START, dt.datetime(2024, 1, 1, 0, 0, 1, 1, tzinfo=UTC)], np.ones(2), "x"),
     "the instant 2024-01-01 00:00:01.000001 UTC has a part below a millisecond"),
    (lambda: PersistentTimeSeries([dt.datetime(2024, 1, 1, 0, 0, 0, 999)], np.ones(1), "x"),
     "has a part below a millisecond"),
    (lambda: SingleTimeSeries(START, dt.timedelta(microseconds=1500), np.ones(2), "x"),
     "the resolution PT0.0015S has a part below a millisecond"),
])
def test_sub_millisecond_parts_are_refused_not_rounded(make, message):
    with pytest.raises(InvalidParameterError, match=message.replace(".", r"\.")):
        make().to_arrow()


def test_grid_out_of_range_is_refused_before_pyarrow_is_needed():
    series = SingleTimeSeries(dt.datetime(9999, 1, 1, tzinfo=UTC), "P1000Y", np.ones(40), "x")
    with pytest.raises(InvalidParameterError,
                       match="timestamp at index .* on the grid grid is out of range"):
        series.to_arrow()


# --- reading foreign tables ----------------------------------------------------------------------


@pytest.mark.parametrize("unit, raw", [
    ("s", [T0 // 1000, T0 // 1000 + 3600]),
    ("ms", [T0, T0 + HOUR]),
    ("us", [T0 * 1000, (T0 + HOUR) * 1000]),
    ("ns", [T0 * 1_000_000, (T0 + HOUR) * 1_000_000]),
])
def test_every_unit_reads_exactly(unit, raw):
    t = table(raw, [1.0, 2.0], pa.timestamp(unit, "UTC"))
    series = NonSequentialTimeSeries.from_arrow(t, name="x")
    assert series.timestamps == [START, START + dt.timedelta(hours=1)]
    s = SingleTimeSeries.from_arrow(t, name="x")
    assert (s.initial_timestamp, s.resolution) == (START, "PT1H")


@pytest.mark.parametrize("unit, raw, bad", [
    ("us", [0, 1_001_500], 1_001_500),
    ("ns", [-1_500_000, 0], -1_500_000),
    ("us", [-1000, -1], -1),
])
def test_sub_millisecond_raw_values_are_refused(unit, raw, bad):
    t = table(raw, [1.0, 2.0], pa.timestamp(unit))
    message = (f"the `timestamp` column is in {unit} and {bad} is not a whole millisecond; the "
               "store records millisecond instants and will not round one")
    with pytest.raises(InvalidParameterError) as e:
        NonSequentialTimeSeries.from_arrow(t, name="x")
    assert str(e.value) == message


def test_whole_milliseconds_in_microseconds_read_as_milliseconds():
    t = table([2000, 5000], [1.0, 2.0], pa.timestamp("us"))
    series = NonSequentialTimeSeries.from_arrow(t, name="load")
    assert series.timestamps == [dt.datetime(1970, 1, 1, 0, 0, 0, 2000),
                                 dt.datetime(1970, 1, 1, 0, 0, 0, 5000)]
    assert series.time_reference == "zoneless"
    assert series.name == "load"


def test_seconds_that_overflow_milliseconds_are_refused():
    t = table([2**62], [1.0], pa.timestamp("s"))
    with pytest.raises(InvalidParameterError,
                       match="^a timestamp in seconds overflows milliseconds$"):
        NonSequentialTimeSeries.from_arrow(t, name="x")


def test_milliseconds_outside_the_instant_range_are_refused():
    t = table([2**62], [1.0], pa.timestamp("ms"))
    with pytest.raises(InvalidParameterError, match=f"^timestamp {2**62} ms is not representable$"):
        NonSequentialTimeSeries.from_arrow(t, name="x")


@pytest.mark.parametrize("zone, expected", [
    ("UTC", "utc"), ("utc", "utc"), ("uTc", "utc"), (None, "zoneless"),
    ("+05:30", "+05:30"), ("Europe/Berlin", "Europe/Berlin")])
def test_column_zone_gives_the_time_reference(zone, expected):
    t = table([T0], [1.0], pa.timestamp("ms", zone))
    assert NonSequentialTimeSeries.from_arrow(t, name="x").time_reference == expected


def test_metadata_time_reference_wins_over_the_zone_and_unspecified_means_none():
    t = table([T0], [1.0], pa.timestamp("ms", "UTC"), {"time_reference": "unspecified"})
    assert NonSequentialTimeSeries.from_arrow(t, name="x").time_reference is None
    t = table([T0], [1.0], pa.timestamp("ms", "UTC"), {"time_reference": "+01:00"})
    assert NonSequentialTimeSeries.from_arrow(t, name="x").time_reference == "+01:00"
    assert NonSequentialTimeSeries.from_arrow(
        t, name="x", time_reference="zoneless").time_reference == "zoneless"


def test_fixed_size_lists_without_metadata_give_f64_with_element_axes():
    t = table([T0, T0 + 1], [[1.0, 2.0], [3.0, 4.0]], value_type=pa.list_(pa.float64(), 2))
    series = NonSequentialTimeSeries.from_arrow(t, name="x")
    assert series.element_type == "f64"
    assert series.data.shape == (2, 2)
    assert series.data.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    t = t.replace_schema_metadata({"element_type": "tuple(2,f64)"})
    assert NonSequentialTimeSeries.from_arrow(t, name="x").element_type == "tuple(2,f64)"


def test_two_nested_levels_give_two_element_axes():
    inner = pa.list_(pa.int16(), 3)
    t = table([T0], [[[1, 2, 3], [4, 5, 6]]], value_type=pa.list_(inner, 2))
    series = NonSequentialTimeSeries.from_arrow(t, name="x")
    assert series.data.tolist() == [[[1, 2, 3], [4, 5, 6]]]
    assert series.data.dtype == np.int16


def test_sliced_tables_read_their_own_rows():
    t = table([T0, T0 + 1, T0 + 2, T0 + 3], [[1, 2], [3, 4], [5, 6], [7, 8]],
              value_type=pa.list_(pa.int64(), 2)).slice(1, 2)
    series = NonSequentialTimeSeries.from_arrow(t, name="x")
    assert series.data.tolist() == [[3, 4], [5, 6]]
    assert [ts.microsecond for ts in series.timestamps] == [1000, 2000]


def test_chunked_columns_read_as_one_array():
    t = pa.concat_tables([table([T0], [1.0]), table([T0 + HOUR], [2.0])])
    assert t.column("value").num_chunks == 2
    series = SingleTimeSeries.from_arrow(t, name="x")
    assert series.data.tolist() == [1.0, 2.0]
    assert series.resolution == "PT1H"


def test_columns_without_chunks_give_an_empty_series():
    schema = pa.schema([("timestamp", pa.timestamp("ms", "UTC")), ("value", pa.int32())])
    t = pa.Table.from_batches([], schema=schema)
    assert t.column("value").num_chunks == 0
    series = NonSequentialTimeSeries.from_arrow(t, name="x")
    assert len(series) == 0
    assert series.data.dtype == np.int32


@pytest.mark.parametrize("values, value_type, what", [
    ([{"a": 1.0}], pa.struct([("a", pa.float64())]), "a struct"),
    ([[1.0, 2.0]], pa.list_(pa.float64()), "a variable-length list"),
    ([[1.0, 2.0]], pa.large_list(pa.float64()), "a variable-length list"),
    ([[[1.0]]], pa.list_(pa.list_(pa.float64()), 1), "a variable-length list"),
])
def test_decoded_value_columns_are_refused(values, value_type, what):
    t = table([T0], values, value_type=value_type)
    with pytest.raises(InvalidParameterError) as e:
        NonSequentialTimeSeries.from_arrow(t, name="x")
    assert str(e.value) == (f"the `value` column is {what}; this reads the packed form composite "
                            "element types are stored in, not a decoded one")


NULLS = ("the `value` column has nulls; the store holds no nulls, and NaN is a value rather than "
         "an absence, so this is refused rather than coerced")


@pytest.mark.parametrize("values, value_type", [
    ([1.0, None], pa.float64()),
    ([[1.0, 2.0], None], pa.list_(pa.float64(), 2)),
    ([[1.0, 2.0], [3.0, None]], pa.list_(pa.float64(), 2)),
])
def test_nulls_in_values_are_refused_at_any_level(values, value_type):
    t = table([T0, T0 + 1], values, value_type=value_type)
    with pytest.raises(InvalidParameterError) as e:
        NonSequentialTimeSeries.from_arrow(t, name="x")
    assert str(e.value) == NULLS


def test_nan_is_a_value():
    t = table([T0, T0 + 1], [float("nan"), 1.0])
    assert np.isnan(NonSequentialTimeSeries.from_arrow(t, name="x").data[0])


@pytest.mark.parametrize("make, message", [
    (lambda: table([T0, None], [1.0, 2.0]),
     "the `timestamp` column has nulls; the store records an instant for every row"),
    (lambda: pa.table({"timestamp": pa.array([T0]), "value": pa.array([1.0])}),
     "the `timestamp` column is int64, not a timestamp"),
    (lambda: pa.table({"ts": pa.array([T0]), "v": pa.array([1.0])}),
     'the table has no `timestamp` column (it has ["ts", "v"])'),
    (lambda: pa.table({"timestamp": pa.array([T0], pa.timestamp("ms"))}),
     'the table has no `value` column (it has ["timestamp"])'),
    (lambda: pa.table({"timestamp": pa.array([T0], pa.timestamp("ms")),
                       "value": pa.array(["a"])}, metadata={"name": "x"}),
     "unsupported numpy dtype 'object' (expected float64/float32/int64/int32/int16/int8/uint64/"
     "uint32/uint16/uint8/bool)"),
    (lambda: pa.table({"timestamp": pa.array([T0], pa.timestamp("ms")),
                       "value": pa.array(np.ones(1, dtype=np.float16))},
                      metadata={"name": "x"}),
     "unsupported numpy dtype 'float16' (expected float64/float32/int64/int32/int16/int8/uint64/"
     "uint32/uint16/uint8/bool)"),
    (lambda: table([T0], [1.0]),
     "the table records no series name and none was given; a name is part of a series' "
     "identity"),
    (lambda: table([T0 + 1, T0], [1.0, 2.0], metadata={"name": "x"}),
     "timestamps must be strictly increasing"),
])
def test_foreign_tables_are_refused_with_the_exact_text(make, message):
    with pytest.raises(InvalidParameterError) as e:
        NonSequentialTimeSeries.from_arrow(make())
    assert str(e.value) == message


class FakeTable:
    """Has a schema whose metadata is whatever a test puts there."""

    def __init__(self, metadata):
        inner = table([T0], [1.0])
        self.column_names = inner.column_names
        self.column = inner.column
        self.schema = type("Schema", (), {"metadata": metadata})()


def test_metadata_that_is_not_a_dict_is_refused():
    with pytest.raises(InvalidParameterError, match="^table.schema.metadata is not a mapping$"):
        NonSequentialTimeSeries.from_arrow(FakeTable([("name", "x")]))


def test_metadata_items_that_are_not_text_are_skipped():
    fake = FakeTable({b"name": b"\xff\xfe", "units": "MW", b"quantity_kind": 3,
                      b"component_field": b"f", 7: "seven"})
    with pytest.raises(InvalidParameterError, match="records no series name"):
        NonSequentialTimeSeries.from_arrow(fake)
    series = NonSequentialTimeSeries.from_arrow(fake, name="")
    assert (series.name, series.units, series.quantity_kind, series.component_field) == (
        "", "MW", None, "f")


def test_objects_without_a_schema_fail_with_attribute_error():
    with pytest.raises(AttributeError):
        NonSequentialTimeSeries.from_arrow(object(), name="x")


def test_keywords_win_over_metadata():
    t = SingleTimeSeries(START, "PT1H", np.ones(2), "load", **DESCRIPTORS).to_arrow()
    series = SingleTimeSeries.from_arrow(t, name="other", units="kW", quantity_kind="energy",
                                         unit_system="component_base", component_field="g",
                                         application_data="a")
    assert (series.name, series.units, series.quantity_kind, series.unit_system,
            series.component_field, series.application_data) == (
        "other", "kW", "energy", "component_base", "g", "a")


@pytest.mark.parametrize("asserted, declared, ok", [
    ("f64", "f64", True), ("F64", "f64", False), ("f64", "tuple(2,f64)", False)])
def test_element_type_keyword_is_an_assertion(asserted, declared, ok):
    t = table([T0], [[1.0, 2.0]], value_type=pa.list_(pa.float64(), 2),
              metadata={"element_type": declared, "name": "x"})
    if ok:
        assert NonSequentialTimeSeries.from_arrow(t, element_type=asserted).element_type == declared
    else:
        with pytest.raises(InvalidParameterError) as e:
            NonSequentialTimeSeries.from_arrow(t, element_type=asserted)
        assert str(e.value) == (f'the table declares element_type "{declared}", but '
                                f'"{asserted}" was asserted')


def test_bad_descriptor_texts_in_metadata_are_refused_like_keywords():
    t = table([T0], [1.0], metadata={"name": "x", "unit_system": "imperial"})
    with pytest.raises(InvalidParameterError, match="invalid unit_system"):
        NonSequentialTimeSeries.from_arrow(t)
    t = table([T0], [1.0], metadata={"name": "x", "element_type": "nonsense"})
    with pytest.raises(InvalidParameterError, match="^invalid parameter: "):
        NonSequentialTimeSeries.from_arrow(t)


def test_name_and_descriptor_keywords_are_converted_with_a_note():
    t = table([T0], [1.0])
    with pytest.raises(TypeError) as e:
        NonSequentialTimeSeries.from_arrow(t, name=3)
    assert e.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError) as e:
        SingleTimeSeries.from_arrow(t, name="x", units=1)
    assert e.value.__notes__ == ["while processing 'units'"]


# --- SingleTimeSeries: the grid ------------------------------------------------------------------


GAPPED = [T0, T0 + HOUR, T0 + 3 * HOUR]


@pytest.mark.parametrize("keyword, recorded", [
    ("PT1H", None), (dt.timedelta(hours=1), None), (None, "PT1H")])
def test_rows_off_the_grid_are_refused(keyword, recorded):
    t = table(GAPPED, [1.0, 2.0, 3.0], metadata={"name": "x", **(
        {"resolution": recorded} if recorded else {})})
    with pytest.raises(InvalidParameterError) as e:
        SingleTimeSeries.from_arrow(t, resolution=keyword)
    assert str(e.value) == "the timestamps do not sit on a PT1H grid anchored at 2024-01-01 00:00:00 UTC"


def test_rows_off_the_grid_without_a_resolution_fail_the_inference():
    t = table(GAPPED, [1.0, 2.0, 3.0], metadata={"name": "x"})
    with pytest.raises(InvalidParameterError):
        SingleTimeSeries.from_arrow(t)


def test_resolution_keyword_wins_over_the_metadata():
    t = table([T0, T0 + 2 * HOUR], [1.0, 2.0], metadata={"name": "x", "resolution": "PT1H"})
    assert SingleTimeSeries.from_arrow(t, resolution="PT2H").resolution == "PT2H"


@pytest.mark.parametrize("rows, resolution, message", [
    ([], None, "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have "
               "a step. Construct with an explicit resolution instead."),
    ([T0], None, "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to "
                 "have a step. Construct with an explicit resolution instead."),
    ([], "PT1H", "a SingleTimeSeries is anchored at its first timestamp, and this table has no "
                 "rows; give the anchor another way, or read it as a NonSequentialTimeSeries"),
])
def test_too_few_rows(rows, resolution, message):
    t = table(rows, np.ones(len(rows)), metadata={"name": "x"})
    with pytest.raises(InvalidParameterError) as e:
        SingleTimeSeries.from_arrow(t, resolution=resolution)
    assert str(e.value) == message


def test_one_row_with_a_resolution_is_a_series():
    t = table([T0], [4.0], metadata={"name": "x"})
    series = SingleTimeSeries.from_arrow(t, resolution="P1D")
    assert (series.initial_timestamp, series.resolution, series.length) == (START, "P1D", 1)


def test_malformed_resolutions():
    t = table([T0], [4.0], metadata={"name": "x", "resolution": "1 hour"})
    with pytest.raises(InvalidParameterError, match="^invalid parameter: "):
        SingleTimeSeries.from_arrow(t)
    with pytest.raises(TypeError, match="period must be a datetime.timedelta or an ISO-8601"):
        SingleTimeSeries.from_arrow(t, resolution=3600)


def test_monthly_table_reads_back_the_calendar_grid():
    series = SingleTimeSeries(dt.datetime(2024, 1, 31, tzinfo=UTC), "P1M", np.arange(3.0), "m")
    t = series.to_arrow()
    days = [d.date() for d in t.column("timestamp").to_pylist()]
    assert days == [dt.date(2024, 1, 31), dt.date(2024, 2, 29), dt.date(2024, 3, 31)]
    assert SingleTimeSeries.from_arrow(t).resolution == "P1M"


# --- signatures and the optional import ----------------------------------------------------------


def test_signatures():
    assert str(inspect.signature(SingleTimeSeries.from_arrow)) == (
        "(table, *, name=None, resolution=None, application_data=None, element_type=None, "
        "units=None, quantity_kind=None, unit_system=None, component_field=None, "
        "time_reference=None)")
    for cls in (NonSequentialTimeSeries, PersistentTimeSeries):
        assert str(inspect.signature(cls.from_arrow)) == (
            "(table, *, name=None, application_data=None, element_type=None, units=None, "
            "quantity_kind=None, unit_system=None, component_field=None, time_reference=None)")
    for cls in STATIC:
        assert cls.to_arrow.__text_signature__ == "($self)"
    assert Deterministic.to_arrow_windows.__text_signature__ == "($self)"


WITHOUT_PYARROW = textwrap.dedent("""
    import sys, datetime as dt
    import numpy as np
    import kestrava
    assert "pyarrow" not in sys.modules, "importing kestrava imported pyarrow"
    sys.modules["pyarrow"] = None  # makes every import of it fail
    utc = dt.timezone.utc
    s = kestrava.SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=utc), "PT1H", np.ones(2), "x")
    d = kestrava.Deterministic(dt.datetime(2024, 1, 1, tzinfo=utc), "PT1H", "PT1H", "PT1H", 0,
                               np.zeros((1, 0)), "f")
    calls = [s.to_arrow, lambda: kestrava.NonSequentialTimeSeries.from_arrow(object()),
             d.to_arrow_windows]
    for call in calls:
        try:
            call()
        except ImportError as e:
            print(type(e).__name__, str(e), type(e.__cause__).__name__, sep="|")
""")


def test_without_pyarrow_every_exchange_raises_the_install_text_with_its_cause():
    out = subprocess.run([sys.executable, "-c", WITHOUT_PYARROW], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    text = ("to_arrow() requires pyarrow, which kestrava does not install by default. Install it "
            "with `pip install 'kestrava[arrow]'` (or `pip install pyarrow`).")
    assert out == [f"ImportError|{text}|ModuleNotFoundError"] * 3


# --- Deterministic windows -----------------------------------------------------------------------


def day_ahead(start=START, count=3, data=None, **kw):
    data = np.arange(24.0 * count).reshape(24, count) if data is None else data
    return Deterministic(start, "PT1H", "P1D", "PT1H", count, data, "forecast", **kw)


def test_windows_in_order_with_their_values_and_metadata():
    forecast = day_ahead(units="MW")
    windows = forecast.to_arrow_windows()
    assert list(windows) == [START + dt.timedelta(hours=k) for k in range(3)]
    for k, t in enumerate(windows.values()):
        assert t.column_names == ["timestamp", "value"]
        assert t.schema.field("timestamp").type == pa.timestamp("ms", "UTC")
        assert t.column("timestamp").cast(pa.int64()).to_pylist() == [
            T0 + (k + i) * HOUR for i in range(24)]
        assert t.column("value").to_pylist() == [float(i * 3 + k) for i in range(24)]
        assert list(t.schema.metadata) == sorted(t.schema.metadata)
        assert metadata(t) == {
            "count": "3", "element_shape": "[]", "element_type": "f64", "horizon": "P1D",
            "interval": "PT1H", "issue_time": f"2024-01-01T0{k}:00:00+00:00", "name": "forecast",
            "resolution": "PT1H", "time_reference": "utc", "time_series_type": "Deterministic",
            "units": "MW"}
    # Consecutive windows share 23 of their 24 instants.
    first, second = (t.column("timestamp").to_pylist() for t in list(windows.values())[:2])
    assert len(set(first) & set(second)) == 23


def test_window_tables_read_back_as_single_series():
    t = next(iter(day_ahead().to_arrow_windows().values()))
    series = SingleTimeSeries.from_arrow(t)
    assert (series.name, series.resolution, series.length) == ("forecast", "PT1H", 24)


def test_tuple_windows_write_fixed_size_lists():
    forecast = Deterministic.from_values(START, "PT1H", "PT2H", "PT1H", 2,
                                         [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]], "pairs")
    windows = list(forecast.to_arrow_windows().values())
    assert [metadata(t)["element_shape"] for t in windows] == ["[2]", "[2]"]
    assert metadata(windows[0])["element_type"] == "tuple(2,f64)"
    assert windows[0].schema.field("value").type == pa.list_(pa.float64(), 2)
    # Entry i * count + j is window j's step i.
    assert windows[0].column("value").to_pylist() == [[1.0, 2.0], [5.0, 6.0]]
    assert windows[1].column("value").to_pylist() == [[3.0, 4.0], [7.0, 8.0]]


def test_zoneless_windows_have_naive_keys_and_no_offset_in_issue_time():
    windows = day_ahead(start=dt.datetime(2024, 1, 1), count=1).to_arrow_windows()
    [(key, t)] = windows.items()
    assert key == dt.datetime(2024, 1, 1)
    assert metadata(t)["issue_time"] == "2024-01-01T00:00:00"
    assert t.schema.field("timestamp").type == pa.timestamp("ms")


def test_no_windows_give_an_empty_dict():
    assert day_ahead(count=0, data=np.zeros((24, 0))).to_arrow_windows() == {}


def test_windows_in_a_zone_are_keyed_by_local_issue_time():
    berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    windows = day_ahead(start=dt.datetime(2024, 6, 1, 6, tzinfo=berlin), count=2).to_arrow_windows()
    assert [(k.hour, k.tzinfo) for k in windows] == [(6, berlin), (7, berlin)]
    assert all(t.schema.field("timestamp").type == pa.timestamp("ms", "Europe/Berlin")
               for t in windows.values())


def test_windows_on_one_repeated_local_hour_are_refused_not_dropped():
    berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    # 00:00 and 01:00 UTC on 27 October 2024 both read 02:00 in Berlin.
    start = dt.datetime(2024, 10, 26, 23, tzinfo=UTC).astimezone(berlin)
    forecast = day_ahead(start=start, count=3)
    with pytest.raises(InvalidParameterError) as e:
        forecast.to_arrow_windows()
    assert str(e.value) == (
        "forecast windows 1 and 2 are issued at 2024-10-27 00:00:00 UTC and 2024-10-27 01:00:00 "
        "UTC, which both read 2024-10-27 02:00:00+01:00 in Europe/Berlin; a dict keyed by issue "
        "time would keep only one of them, so to_arrow_windows refuses rather than drop a window")


def test_the_same_forecast_in_utc_keeps_every_window():
    start = dt.datetime(2024, 10, 26, 23, tzinfo=UTC)
    assert len(day_ahead(start=start, count=3).to_arrow_windows()) == 3


def test_windows_with_sub_millisecond_instants_are_refused():
    start = dt.datetime(2024, 1, 1, 0, 0, 0, 250, tzinfo=UTC)
    with pytest.raises(InvalidParameterError, match="has a part below a millisecond"):
        day_ahead(start=start).to_arrow_windows()


# --- grids that leave the representable range ----------------------------------------------------


@pytest.mark.parametrize("resolution", [dt.timedelta(days=10**7), "P27000Y"])
def test_to_arrow_names_the_first_grid_step_out_of_range(resolution):
    series = SingleTimeSeries(dt.datetime(9999, 1, 1, tzinfo=UTC), resolution, np.ones(40), "x")
    with pytest.raises(InvalidParameterError) as e:
        series.to_arrow()
    assert str(e.value) == "timestamp at index 1 on the grid grid is out of range"


@pytest.mark.parametrize("resolution", [dt.timedelta(days=10**7), "P27000Y"])
def test_from_arrow_names_the_grid_step_out_of_range_before_a_mismatch(resolution):
    y9999 = int(dt.datetime(9999, 1, 1, tzinfo=UTC).timestamp()) * 1000
    t = table([y9999, y9999 + HOUR], [1.0, 2.0], metadata={"name": "x"})
    with pytest.raises(InvalidParameterError) as e:
        SingleTimeSeries.from_arrow(t, resolution=resolution)
    assert str(e.value) == "timestamp at index 1 on the grid grid is out of range"


def test_unrepresentable_rows_are_reported_before_the_grid_is_checked():
    t = table([T0, 2**62, T0 + HOUR], [1.0, 2.0, 3.0], metadata={"name": "x"})
    with pytest.raises(InvalidParameterError, match=f"^timestamp {2**62} ms is not representable$"):
        SingleTimeSeries.from_arrow(t, resolution="PT1H")


def test_negative_fixed_steps_read_exactly():
    series = SingleTimeSeries(START, "-PT1H", np.arange(3.0), "down")
    t = series.to_arrow()
    assert t.column("timestamp").cast(pa.int64()).to_pylist() == [T0, T0 - HOUR, T0 - 2 * HOUR]
    with pytest.raises(InvalidParameterError, match="strictly increasing"):
        NonSequentialTimeSeries.from_arrow(t)
    assert SingleTimeSeries.from_arrow(t) == series


def test_chunked_and_sliced_timestamps_in_nanoseconds_read_exactly():
    ns = pa.timestamp("ns", "UTC")
    t = pa.concat_tables([table([0, T0 * 10**6], [0.0, 1.0], ns).slice(1),
                          table([(T0 + HOUR) * 10**6, (T0 + 2 * HOUR) * 10**6], [2.0, 3.0], ns)])
    assert t.column("timestamp").num_chunks == 2
    series = SingleTimeSeries.from_arrow(t, name="x")
    assert (series.initial_timestamp, series.resolution, series.data.tolist()) == (
        START, "PT1H", [1.0, 2.0, 3.0])


# --- through a store -----------------------------------------------------------------------------


def test_a_foreign_table_survives_a_store_and_comes_back_as_the_same_table(store):
    from kestrava import OwnerCategory
    micros = [(T0 + i * HOUR) * 1000 for i in range(3)]
    berlin_table = table(micros, [[1, 2], [3, 4], [5, 6]],
                         pa.timestamp("us", "Europe/Berlin"), {"name": "load", "units": "MW"},
                         pa.list_(pa.int32(), 2))
    series = SingleTimeSeries.from_arrow(berlin_table)
    id_ = store.add_time_series(1, "Gen", OwnerCategory.Component, series)
    back = store.read_by_id(id_).to_arrow()
    assert back.schema.field("timestamp").type == pa.timestamp("ms", "Europe/Berlin")
    assert back.column("timestamp").cast(pa.int64()).to_pylist() == [T0, T0 + HOUR, T0 + 2 * HOUR]
    assert back.column("value").to_pylist() == [[1, 2], [3, 4], [5, 6]]
    assert metadata(back) == {
        "element_shape": "[2]", "element_type": "i32", "name": "load", "resolution": "PT1H",
        "time_reference": "Europe/Berlin", "time_series_type": "SingleTimeSeries", "units": "MW"}


def test_windows_of_a_stored_forecast_read_in_part(store):
    from kestrava import OwnerCategory
    forecast = day_ahead(count=4)
    id_ = store.add_time_series(1, "Gen", OwnerCategory.Component, forecast)
    part = store.read_by_id(id_, start_time=START + dt.timedelta(hours=2), count=2)
    windows = part.to_arrow_windows()
    assert list(windows) == [START + dt.timedelta(hours=2), START + dt.timedelta(hours=3)]
    assert [metadata(t)["count"] for t in windows.values()] == ["2", "2"]
    assert windows[START + dt.timedelta(hours=3)].column("value").to_pylist() == [
        float(i * 4 + 3) for i in range(24)]


BROKEN_PYARROW = textwrap.dedent("""
    import sys, datetime as dt
    import numpy as np
    import kestrava

    class Broken:
        def find_spec(self, name, path=None, target=None):
            if name == "pyarrow":
                raise RuntimeError("pyarrow is broken here")

    sys.meta_path.insert(0, Broken())
    s = kestrava.NonSequentialTimeSeries([], np.zeros(0), "x")
    try:
        s.to_arrow()
    except ImportError as e:
        print(type(e.__cause__).__name__, e.__cause__, e.__suppress_context__, sep="|")
""")


def test_a_broken_pyarrow_import_is_the_import_errors_cause():
    out = subprocess.run([sys.executable, "-c", BROKEN_PYARROW], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["RuntimeError|pyarrow is broken here|True"]


@pytest.mark.parametrize("cls", STATIC)
def test_a_record_batch_reads_as_the_table_of_that_batch(cls):
    series = (ROUND_TRIPS["single described"]() if cls is SingleTimeSeries else
              explicit(cls, [0, 1, 5], np.arange(6.0).reshape(3, 2), "pairs",
                       element_type="tuple(2,f64)", **DESCRIPTORS))
    t = series.to_arrow()
    batches = t.to_batches()
    assert len(batches) == 1
    assert cls.from_arrow(batches[0]) == cls.from_arrow(t) == series
    # A batch of a sliced table reads its own rows.
    sliced = pa.Table.from_batches([batches[0].slice(1, 2)])
    assert cls.from_arrow(batches[0].slice(1, 2)) == cls.from_arrow(sliced)


@pytest.mark.parametrize("names", [["timestamp", "value", "value"],
                                   ["value", "timestamp", "timestamp"]])
@pytest.mark.parametrize("as_batch", [False, True])
def test_repeated_columns_are_refused_naming_them(names, as_batch):
    arrays = [pa.array([T0, T0 + HOUR], pa.timestamp("ms", "UTC")) if n == "timestamp"
              else pa.array([1.0, 2.0]) for n in names]
    t = (pa.RecordBatch if as_batch else pa.Table).from_arrays(
        arrays, names=names, metadata={"name": "x"})
    repeated = "value" if names.count("value") == 2 else "timestamp"
    listed = ", ".join(f'"{n}"' for n in names)
    with pytest.raises(InvalidParameterError) as e:
        NonSequentialTimeSeries.from_arrow(t)
    assert str(e.value) == (f"the table has 2 `{repeated}` columns (it has [{listed}]); a series "
                            "is read from one")
