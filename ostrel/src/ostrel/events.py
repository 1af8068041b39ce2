"""Step series: per-column values that hold from their day until the next event.

Used for everything that changes rarely (adjustment factors, share capital,
fundamentals, style exposures, industries, special treatment). A day is an
integer position in the market's data days and may be negative (an event
before the first data day).
"""
import numpy as np

_SHIFT = np.int64(1) << np.int64(32)
_OFF = np.int64(1) << np.int64(31)


def span_steps(n_cols, col, start, stop):
    """A 1/0 step series for the union of each column's day spans [start, stop).

    Spans of one column may repeat, touch, overlap or nest (a special-treatment
    period followed at once by another is two records): one on/off pair per
    stretch of the union keeps a later span's start from being cut off by an
    earlier span's end. Empty spans add nothing.
    """
    col = np.asarray(col, dtype=np.int64)
    start = np.asarray(start, dtype=np.int64)
    stop = np.asarray(stop, dtype=np.int64)
    keep = stop > start
    col, start, stop = col[keep], start[keep], stop[keep]
    order = np.lexsort((start, col))
    col, start, stop = col[order], start[order], stop[order]
    if len(col):
        # furthest end reached so far within each column (columns kept apart by _SHIFT)
        reach = np.maximum.accumulate(col * _SHIFT + (stop + _OFF)) - col * _SHIFT - _OFF
        first = np.ones(len(col), dtype=bool)
        first[1:] = (col[1:] != col[:-1]) | (start[1:] > reach[:-1])
        at = np.flatnonzero(first)
        col, start, stop = col[at], start[at], np.maximum.reduceat(stop, at)
    return StepSeries(n_cols, np.concatenate([col, col]), np.concatenate([start, stop]),
                      np.concatenate([np.ones(len(col)), np.zeros(len(col))]))


class StepSeries:
    __slots__ = ("n_cols", "indptr", "day", "values", "_keys")

    def __init__(self, n_cols, col, day, values):
        col = np.asarray(col, dtype=np.int64)
        day = np.asarray(day, dtype=np.int64)
        values = np.asarray(values, dtype=np.float64)
        keys = col * _SHIFT + (day + _OFF)
        order = np.argsort(keys, kind="stable")
        keys = keys[order]
        # one event per (column, day): the last one given wins
        keep = np.ones(len(keys), dtype=bool)
        if len(keys) > 1:
            keep[:-1] = keys[1:] != keys[:-1]
        order = order[keep]
        self.n_cols = int(n_cols)
        self._keys = keys[keep]
        self.day = day[order]
        self.values = values[order]
        counts = np.bincount(col[order], minlength=self.n_cols)
        self.indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)

    @classmethod
    def with_values(cls, template, values):
        """A series with the event structure of `template` and other values."""
        obj = cls.__new__(cls)
        obj.n_cols, obj.indptr, obj.day, obj._keys = (
            template.n_cols, template.indptr, template.day, template._keys)
        obj.values = np.asarray(values, dtype=np.float64)
        return obj

    def event_index(self, cols, d_from, d_to):
        """Index of the event in force for each (day, col), -1 where none."""
        cols = np.asarray(cols, dtype=np.int64)
        n_days = d_to - d_from + 1
        out = np.full((n_days, len(cols)), -1, dtype=np.int64)
        if n_days <= 0 or len(cols) == 0 or len(self._keys) == 0:
            return out
        base = cols * _SHIFT + _OFF
        if n_days == 1:         # one day: only the event in force at its start
            seed = np.searchsorted(self._keys, base + d_from, side="right") - 1
            has_seed = seed >= self.indptr[cols]
            out[0, has_seed] = seed[has_seed]
            return out
        lo = np.searchsorted(self._keys, base + d_from, side="right")
        hi = np.searchsorted(self._keys, base + d_to, side="right")
        seed = lo - 1
        has_seed = seed >= self.indptr[cols]
        out[0, has_seed] = seed[has_seed]
        counts = hi - lo
        total = int(counts.sum())
        if total:
            which = np.repeat(np.arange(len(cols)), counts)
            starts = np.repeat(lo - np.cumsum(counts) + counts, counts)
            ev = starts + np.arange(total)
            out[self.day[ev] - d_from, which] = ev
        np.maximum.accumulate(out, axis=0, out=out)
        return out

    def expand(self, cols, d_from, d_to):
        """Values for days d_from..d_to (rows) and `cols`; NaN before the first event."""
        idx = self.event_index(cols, d_from, d_to)
        vals = self.values
        if vals.ndim == 1:
            res = vals[np.maximum(idx, 0)] if len(vals) else np.full(idx.shape, np.nan)
            res[idx < 0] = np.nan
        else:
            res = vals[np.maximum(idx, 0)] if len(vals) else np.full(idx.shape + vals.shape[1:], np.nan)
            res[idx < 0] = np.nan
        return res

    def events_frame_parts(self):
        """(col, day, values) arrays of all events, column-major."""
        col = np.repeat(np.arange(self.n_cols), np.diff(self.indptr))
        return col, self.day, self.values
