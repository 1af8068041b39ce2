"""Time-to-live memoisation."""
import functools
import os
import threading
import time
import weakref

from ._locks import guard

_registry = weakref.WeakSet()
_registry_lock = threading.Lock()


def _renew_in_child():
    global _registry_lock
    _registry_lock = threading.Lock()


os.register_at_fork(after_in_child=_renew_in_child)


class _TTLCached:
    def __init__(self, func, ttl):
        functools.update_wrapper(self, func)
        self._func = func
        self._ttl = float(ttl)
        self._store = {}
        guard(self)

    def __call__(self, *args, **kwargs):
        key = (args, tuple(sorted(kwargs.items())))
        now = time.monotonic()
        with self._lock:
            hit = self._store.get(key)
            if hit is not None and now - hit[0] < self._ttl:
                return hit[1]
        value = self._func(*args, **kwargs)
        with self._lock:
            self._store[key] = (time.monotonic(), value)
        return value

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        return functools.partial(self, obj)

    def clear(self):
        """Forget every memoised result."""
        with self._lock:
            self._store.clear()

    cache_clear = clear


def ttl_cache(ttl):
    """Memoise a function's result per argument value for `ttl` seconds.

    A repeated call within `ttl` seconds returns the earlier result object
    itself. Arguments must be hashable. The wrapper offers `clear()` (alias
    `cache_clear()`); `clear_all()` clears every cache, and `ostrel.init()`
    calls it so that no answer of a previous market survives.
    """
    def decorate(func):
        cached = _TTLCached(func, ttl)
        with _registry_lock:
            _registry.add(cached)
        return cached
    return decorate


def clear_all():
    with _registry_lock:
        caches = list(_registry)
    for cache in caches:
        cache.clear()
