"""Catalog edits the Python surface cannot make: rows written straight into
the SQLite catalog of a closed store on disk."""
import sqlite3


def add_view(path, base_id, name="view"):
    """Adds a DeterministicSingleTimeSeries row viewing the array of row
    `base_id` (a 48-step hourly series) as one two-day window; its id."""
    con = sqlite3.connect(str(path) + ".sqlite")
    try:
        cols = [r[1] for r in con.execute("PRAGMA table_info(time_series_associations)")
                if r[1] != "id"]
        replace = {"time_series_type": "3", "name": "?", "horizon": "'P2D'",
                   "interval": "'PT0S'", "count": "1"}
        select = ", ".join(replace.get(c, f'"{c}"') for c in cols)
        names = ", ".join(f'"{c}"' for c in cols)
        cur = con.execute(
            f"INSERT INTO time_series_associations ({names}) "
            f"SELECT {select} FROM time_series_associations WHERE id = ?", (name, base_id))
        con.commit()
        return cur.lastrowid
    finally:
        con.close()


def drop_tables(path, *tables):
    """Drops catalog tables, as a catalog written before they existed lacks them."""
    con = sqlite3.connect(str(path) + ".sqlite")
    try:
        for table in tables:
            con.execute(f"DROP TABLE {table}")
        con.commit()
    finally:
        con.close()
