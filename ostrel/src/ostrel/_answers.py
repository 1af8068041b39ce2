"""A bounded, thread-safe memo of recent query results.

Repeated evaluations over one range ask for the same data again and again; the
market is immutable, so a result computed once stays right. Entries are kept
in least-recently-used order within a byte budget; callers hand out copies,
never the stored objects.
"""
import sys
import threading
from collections import OrderedDict

from ._locks import guard

# Room for a few price columns of 3000 stocks over ten years (60 MB each); the engine
# keeps its own price tables, so the answers asked again are mostly the analysis's
# closes and the named fields.
DEFAULT_BUDGET = 1 << 28


def nbytes(value):
    """Approximate memory held by a stored value (arrays, tables, tuples of them)."""
    if isinstance(value, tuple):
        return sum(nbytes(v) for v in value)
    if isinstance(value, dict):
        return sys.getsizeof(value)
    n = getattr(value, "nbytes", None)
    if isinstance(n, int):
        return n
    try:
        return int(value.memory_usage(index=True, deep=False).sum())
    except AttributeError:
        return 64


class AnswerCache:
    def __init__(self, budget=DEFAULT_BUDGET):
        self.budget = int(budget)
        self._entries = OrderedDict()   # key -> (value, size)
        self._size = 0
        guard(self)

    def get(self, key):
        with self._lock:
            hit = self._entries.get(key)
            if hit is None:
                return None
            self._entries.move_to_end(key)
            return hit[0]

    def put(self, key, value):
        size = nbytes(value)
        with self._lock:
            old = self._entries.pop(key, None)
            if old is not None:
                self._size -= old[1]
            if size > self.budget:
                return value
            self._entries[key] = (value, size)
            self._size += size
            while self._size > self.budget:
                _, (_, s) = self._entries.popitem(last=False)
                self._size -= s
        return value

    def clear(self):
        with self._lock:
            self._entries.clear()
            self._size = 0

    def __len__(self):
        return len(self._entries)

    @property
    def size(self):
        return self._size
