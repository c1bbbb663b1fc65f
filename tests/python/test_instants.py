import datetime as dt
import warnings
import zoneinfo

import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing
InvalidParameterError = kestrava.InvalidParameterError
UTC = dt.timezone.utc
DENVER = zoneinfo.ZoneInfo("America/Denver")
UNKNOWN_ZONE = "Mars/Olympus_Mons"


class NamedZero(dt.tzinfo):
    """A zero offset that is not the interpreter's UTC object."""

    def utcoffset(self, when):
        return dt.timedelta(0)

    def dst(self, when):
        return dt.timedelta(0)

    def tzname(self, when):
        return "Zero"


class WithKey(NamedZero):
    def __init__(self, key):
        self.key = key


class KeyRaises(NamedZero):
    @property
    def key(self):
        raise RuntimeError("no key here")


@pytest.mark.parametrize(
    "when, utc_text, spelling",
    [
        (dt.datetime(2024, 1, 1), "2024-01-01T00:00:00+00:00", "zoneless"),
        (dt.datetime(2024, 1, 1, tzinfo=UTC), "2024-01-01T00:00:00+00:00", "utc"),
        (dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), "2024-01-01T00:00:00+00:00", "UTC"),
        (dt.datetime(2024, 1, 1, tzinfo=DENVER), "2024-01-01T07:00:00+00:00", "America/Denver"),
        (dt.datetime(2024, 7, 1, tzinfo=DENVER), "2024-07-01T06:00:00+00:00", "America/Denver"),
        (
            dt.datetime(2024, 1, 1, 0, 0, 0, 123456, tzinfo=dt.timezone(dt.timedelta(hours=-7))),
            "2024-01-01T07:00:00.123456+00:00",
            "-07:00",
        ),
        (dt.datetime(2024, 1, 1, 5, 30, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), "2024-01-01T00:00:00+00:00", "+05:30"),
        # Zero offsets that are not the UTC object, and keys that are no usable zone.
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(0), "Z0")), "2024-01-01T00:00:00+00:00", "+00:00"),
        (dt.datetime(2024, 1, 1, tzinfo=NamedZero()), "2024-01-01T00:00:00+00:00", "+00:00"),
        (dt.datetime(2024, 1, 1, tzinfo=WithKey(42)), "2024-01-01T00:00:00+00:00", "+00:00"),
        (dt.datetime(2024, 1, 1, tzinfo=WithKey("utc")), "2024-01-01T00:00:00+00:00", "+00:00"),
        (dt.datetime(2024, 1, 1, tzinfo=KeyRaises()), "2024-01-01T00:00:00+00:00", "+00:00"),
        # A key of IANA shape is a zone even when this interpreter does not know it.
        (dt.datetime(2024, 1, 1, tzinfo=WithKey(UNKNOWN_ZONE)), "2024-01-01T00:00:00+00:00", UNKNOWN_ZONE),
    ],
)
def test_extraction_keeps_the_spelling(when, utc_text, spelling):
    assert hooks.instant_parts(when) == (utc_text, spelling)


def test_fold_picks_the_instant_of_an_ambiguous_wall_time():
    first = dt.datetime(2024, 11, 3, 1, 30, tzinfo=DENVER)
    second = first.replace(fold=1)
    assert hooks.instant_parts(first)[0] == "2024-11-03T07:30:00+00:00"
    assert hooks.instant_parts(second)[0] == "2024-11-03T08:30:00+00:00"


@pytest.mark.parametrize("seconds, shown", [(30.5, "30.5"), (90, "90"), (0.000001, "0.000001")])
def test_offsets_that_are_not_whole_minutes_are_refused(seconds, shown):
    when = dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=seconds)))
    with pytest.raises(InvalidParameterError) as info:
        hooks.instant_parts(when)
    assert str(info.value) == (
        f"the timestamp's UTC offset is {shown} seconds, which is not a whole number of minutes; "
        "the store records an offset in minutes, so this spelling cannot be stored faithfully"
    )
    assert info.value.args == (str(info.value),)


@pytest.mark.parametrize(
    "value, name",
    [(dt.date(2024, 1, 1), "date"), ("2024-01-01", "str"), (3, "int"), (1.5, "float"), (None, "NoneType")],
)
def test_only_datetimes_are_instants(value, name):
    with pytest.raises(InvalidParameterError) as info:
        hooks.instant_parts(value)
    assert str(info.value) == f"expected a datetime, got {name}"


def test_exceptions_of_the_datetime_propagate():
    class Broken(dt.tzinfo):
        def utcoffset(self, when):
            raise ZeroDivisionError("offset")

    with pytest.raises(ZeroDivisionError):
        hooks.instant_parts(dt.datetime(2024, 1, 1, tzinfo=Broken()))


def test_datetime_subclasses_are_instants():
    class Stamp(dt.datetime):
        pass

    assert hooks.instant_parts(Stamp(2024, 1, 1, tzinfo=UTC)) == ("2024-01-01T00:00:00+00:00", "utc")


def test_vector_reference():
    minus7 = dt.timezone(dt.timedelta(hours=-7))
    stamps = [dt.datetime(2024, 1, 1, tzinfo=UTC), dt.datetime(2024, 1, 2, tzinfo=UTC), dt.datetime(2024, 1, 3, tzinfo=minus7)]
    with pytest.raises(InvalidParameterError) as info:
        hooks.vector_reference(stamps)
    assert str(info.value) == (
        "timestamps disagree about how they are spelled: element 0 is utc but element 2 is -07:00; "
        "one series records one spelling"
    )
    assert hooks.vector_reference([]) is None
    assert hooks.vector_reference(stamps[:2]) == "utc"
    # Zone names compare byte for byte.
    zones = [dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), dt.datetime(2024, 1, 1, tzinfo=UTC)]
    with pytest.raises(InvalidParameterError, match="element 0 is UTC but element 1 is utc"):
        hooks.vector_reference(zones)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        hooks.vector_reference("2024")


@pytest.mark.parametrize(
    "when",
    [
        dt.datetime(2024, 1, 1),
        dt.datetime(2024, 3, 1, 12, 0, 0, 250000),
        dt.datetime(2024, 1, 1, tzinfo=UTC),
        dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))),
        dt.datetime(2024, 12, 31, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=14))),
        dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")),
        dt.datetime(2024, 3, 10, 3, 30, tzinfo=DENVER),
        dt.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=DENVER),
        dt.datetime(1, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=-11))),
    ],
)
def test_every_spelling_round_trips(when):
    utc_text, spelling = hooks.instant_parts(when)
    back = hooks.spell_instant(utc_text, spelling)
    assert back == when
    assert back.utcoffset() == when.utcoffset()
    assert back.tzinfo == when.tzinfo or (back.tzinfo is UTC and when.tzinfo is UTC)
    assert (back.year, back.month, back.day, back.hour, back.minute, back.microsecond) == (
        when.year, when.month, when.day, when.hour, when.minute, when.microsecond)
    assert back.fold == when.fold


def test_spelling_back():
    assert hooks.spell_instant("2024-01-01T00:00:00Z", None).tzinfo is UTC
    assert hooks.spell_instant("2024-01-01T00:00:00Z", "utc").tzinfo is UTC
    offset = hooks.spell_instant("2024-01-01T00:00:00Z", "-07:00")
    assert offset.tzinfo == dt.timezone(dt.timedelta(hours=-7))
    assert (offset.day, offset.hour, offset.fold) == (31, 17, 0)
    naive = hooks.spell_instant("2024-01-01T00:00:00Z", "zoneless")
    assert naive == dt.datetime(2024, 1, 1) and naive.tzinfo is None
    zoned = hooks.spell_instant("2024-01-01T00:00:00Z", "UTC")
    assert isinstance(zoned.tzinfo, zoneinfo.ZoneInfo) and zoned.tzinfo.key == "UTC"
    # Sub-microsecond digits are dropped, not rounded.
    fine = hooks.spell_instant("2024-01-01T00:00:00.000001999Z", "utc")
    assert fine.microsecond == 1
    assert hooks.spell_instants(["2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z"], "+01:00") == [
        dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))),
        dt.datetime(2024, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=1))),
    ]
    assert hooks.spell_instants([], "UTC") == []


UNKNOWN_ZONE_WARNING = (
    f'time_reference names the IANA zone "{UNKNOWN_ZONE}", which this interpreter\'s tz database does not '
    "have; the instants are stored either way, but rendering them in that zone needs a database that knows "
    "it (try installing or updating the tzdata package)"
)


def test_an_unknown_zone_warns_once_per_instant_and_renders_utc():
    stamps = ["2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = hooks.spell_instants(stamps, UNKNOWN_ZONE)
    assert [w.category for w in caught] == [UserWarning] * 3
    assert all(str(w.message) == UNKNOWN_ZONE_WARNING for w in caught)
    assert out == [dt.datetime(2024, 1, 1, h, tzinfo=UTC) for h in range(3)]
    assert all(d.tzinfo is UTC for d in out)


def test_an_unknown_zone_raises_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="names the IANA zone"):
            hooks.spell_instant("2024-01-01T00:00:00Z", UNKNOWN_ZONE)
        with pytest.raises(UserWarning):
            hooks.spell_instants(["2024-01-01T00:00:00Z"], UNKNOWN_ZONE)


def test_an_unknown_zone_never_fails_extraction():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert hooks.instant_parts(dt.datetime(2024, 1, 1, tzinfo=WithKey(UNKNOWN_ZONE)))[1] == UNKNOWN_ZONE


@pytest.mark.parametrize(
    "instant, reference, text",
    [
        ("2024-03-01T12:00:00.250Z", "utc", "2024-03-01T12:00:00.250+00:00"),
        ("2024-03-01T12:00:00.250Z", "-07:00", "2024-03-01T12:00:00.250+00:00"),
        ("2024-03-01T12:00:00.250Z", "America/Denver", "2024-03-01T12:00:00.250+00:00"),
        ("2024-03-01T12:00:00.250Z", None, "2024-03-01T12:00:00.250+00:00"),
        ("2024-03-01T12:00:00.250Z", "zoneless", "2024-03-01T12:00:00.250"),
        ("2024-03-01T12:00:00Z", "utc", "2024-03-01T12:00:00+00:00"),
        ("2024-03-01T12:00:00Z", "zoneless", "2024-03-01T12:00:00"),
        ("2024-03-01T12:00:00.000250Z", "utc", "2024-03-01T12:00:00.000250+00:00"),
        ("2024-03-01T12:00:00.000000250Z", "utc", "2024-03-01T12:00:00.000000250+00:00"),
    ],
)
def test_render_catalog_timestamp(instant, reference, text):
    assert hooks.render_catalog_timestamp(instant, reference) == text


@pytest.mark.parametrize(
    "value, text",
    [
        ("PT1H", "PT1H"),
        (dt.timedelta(hours=1), "PT1H"),
        (dt.timedelta(days=1, minutes=1), "P1DT1M"),
        (dt.timedelta(milliseconds=-1500), "-PT1.5S"),
        (dt.timedelta(0), "PT0S"),
        ("P1M", "P1M"),
    ],
)
def test_periods(value, text):
    assert hooks.period_text(value) == text


def test_period_refusals():
    with pytest.raises(TypeError, match="^period must be a datetime.timedelta or an ISO-8601 duration string$"):
        hooks.period_text(3600)
    with pytest.raises(InvalidParameterError) as info:
        hooks.period_text("1H")
    assert str(info.value).startswith("invalid parameter: ")
