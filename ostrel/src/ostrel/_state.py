"""The market the module-level functions answer from."""


class NotInitializedError(RuntimeError):
    """A query was made before ostrel.init()."""


_current = None


def market():
    m = _current
    if m is None:
        raise NotInitializedError(
            "ostrel is not initialised: call ostrel.init() (synthetic market) or "
            "ostrel.init(path) (Parquet store) before the first query")
    return m


def install(m):
    global _current
    _current = m
