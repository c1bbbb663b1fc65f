"""Quickstart: a store on disk with a year of hourly load for two generators,
a day-ahead forecast and an irregular outage series, read back and shown."""

import datetime as dt
import pathlib
import tempfile

import numpy as np

import kestrava
from kestrava import (Deterministic, NonSequentialTimeSeries, OwnerCategory, SingleTimeSeries,
                      Store)

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOURS = 8760
COMPONENT = OwnerCategory.Component


def yearly_load(peak, phase):
    """A year of hourly load in MW: a daily and a seasonal swing."""
    hours = np.arange(HOURS)
    daily = 0.15 * np.sin(2 * np.pi * (hours - phase) / 24)
    seasonal = 0.25 * np.cos(2 * np.pi * hours / HOURS)
    return peak * (0.6 + daily + seasonal)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "system.h5"
        with Store.create(path) as store:
            store.set_store_attribute("source", "kestrava quickstart")

            # Everything below is added in one transaction: the packed arrays
            # wait in the write buffer and reach the array file, with the rows,
            # when the block ends; an exception inside it would undo it all.
            with store.transaction():
                # Two generators' loads in one call; the second carries a feature
                # that tells its series apart from other "max_active_power" series.
                load_ids = store.add_time_series_bulk([
                    {"owner_id": 1, "owner_type": "ThermalGenerator", "owner_category": COMPONENT,
                     "time_series": SingleTimeSeries(START, "PT1H", yearly_load(120.0, 0),
                                                     "max_active_power", units="MW")},
                    {"owner_id": 2, "owner_type": "ThermalGenerator", "owner_category": COMPONENT,
                     "time_series": SingleTimeSeries(START, "PT1H", yearly_load(80.0, 6),
                                                     "max_active_power", units="MW"),
                     "features": {"scenario": "high"}},
                ])

                # A day-ahead forecast issued every hour for the first week:
                # 168 windows of 24 hourly values.
                windows = 168
                forecast = Deterministic(START, "PT1H", "P1D", "PT1H", windows,
                                         np.random.default_rng(0).uniform(50, 100, (24, windows)),
                                         "max_active_power_forecast", units="MW")
                forecast_id = store.add_time_series(1, "ThermalGenerator", COMPONENT, forecast)

                # Outages on explicit instants: 1.0 while the unit is out.
                outage_times = [START + dt.timedelta(days=d) for d in (12, 13, 140, 141, 142)]
                outages = NonSequentialTimeSeries(outage_times, np.ones(5), "outage")
                outage_id = store.add_time_series(2, "ThermalGenerator", COMPONENT, outages)

        # Both halves of the store are on disk now; read them back.
        print(f"kestrava {kestrava.__version__}: store at {path.name} "
              f"(+ {path.name}.sqlite), {path.stat().st_size // 1024} KiB of arrays")
        with Store.open(path, read_only=True) as store:
            print(store, store.list_store_attributes())
            for id_ in load_ids:
                series = store.read_by_id(id_)
                print(f"  #{id_} {series.name} [{series.units}]: {series.length} hourly values "
                      f"from {series.initial_timestamp:%Y-%m-%d}, "
                      f"peak {series.data.max():.1f}, mean {series.data.mean():.1f}")
            week = store.read_by_id(load_ids[0], start_time=START + dt.timedelta(days=7), len=24)
            print(f"  day 8 of #{load_ids[0]}: {np.round(week.data[:6], 1)} ...")
            day_ahead = store.read_by_id(forecast_id, start_time=START + dt.timedelta(hours=12),
                                         count=1)
            print(f"  #{forecast_id} {day_ahead.name}: {day_ahead.count} window issued "
                  f"{day_ahead.initial_timestamp:%Y-%m-%d %H:%M}, horizon {day_ahead.horizon}, "
                  f"first values {np.round(day_ahead.data[:3, 0], 1)}")
            out = store.read_by_id(outage_id)
            print(f"  #{outage_id} {out.name}: {out.length} instants, first "
                  f"{out.timestamps[0]:%Y-%m-%d}, last {out.timestamps[-1]:%Y-%m-%d}")
            assert store.read_by_id(outage_id) == outages
            assert store.read_by_id(forecast_id) == forecast


if __name__ == "__main__":
    main()
