"""The internal query client: named queries over the current market."""
from . import _state


class QueryClient:
    """Runs the client's named queries. Integer dates are YYYYMMDD."""

    def execute(self, name, *args, **kwargs):
        handler = _QUERIES.get(name)
        if handler is None:
            raise ValueError("ostrel: unknown query {!r}; known queries are {}".format(
                name, sorted(_QUERIES)))
        return handler(_state.market(), *args, **kwargs)


def _st_days(market, order_book_ids, start_date, end_date):
    """{code: [YYYYMMDD days under special treatment]} for every code asked."""
    return market.st_days(order_book_ids, start_date, end_date)


def _suspended_days(market, order_book_ids, start_date, end_date):
    """{code: [YYYYMMDD days suspended while listed]} for every code asked."""
    return market.suspended_days(order_book_ids, start_date, end_date)


def _index_components(market, index_name, start_date, end_date):
    """Membership snapshots published in the range, in date order."""
    return market.index_snapshots(index_name, start_date, end_date)


def _zx2019_industry(market):
    """(first_industry_name, order_book_id, start_date) records of CITIC 2019."""
    return market.industry_records("citics_2019", 0)


def _shenwan_industry(market):
    """(index_name, order_book_id, start_date, version) records of Shenwan 1 to 3."""
    out = []
    for version in (1, 2, 3):
        if ("sws", version) in market.industry:
            out += [rec + (version,) for rec in market.industry_records("sws", version)]
    return out


_QUERIES = {
    "get_st_days": _st_days,
    "get_suspended_days": _suspended_days,
    "__internal__index_components": _index_components,
    "__internal__zx2019_industry": _zx2019_industry,
    "__internal__shenwan_industry": _shenwan_industry,
}

_client = QueryClient()


def get_client():
    return _client
