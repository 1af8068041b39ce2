"""Generation time and memory of a 3000-stock x 2500-day synthetic market,
and the time of full-universe requests against it.

    python bench_generate.py [n_stocks] [n_days]
"""
import resource
import sys
import time

import pandas as pd

import ostrel


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(label, func):
    t = time.perf_counter()
    out = func()
    print("{:<48s} {:8.2f} s".format(label, time.perf_counter() - t))
    return out


def main():
    n_stocks = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    n_days = int(sys.argv[2]) if len(sys.argv) > 2 else 2500
    today = pd.Timestamp("2026-06-30")
    start = ostrel.dates.exchange_calendar("2010-01-01", today)[-n_days]
    base = rss_mb()
    m = timed("generate {} stocks x {} days".format(n_stocks, n_days),
              lambda: ostrel.init(n_stocks=n_stocks, start_date=start, today=today, seed=1))
    print("{:<48s} {:8.0f} MB (peak RSS growth)".format("memory", rss_mb() - base))
    codes = ostrel.all_instruments("CS").order_book_id.tolist()
    s, e = m.data_dates[0], m.data_dates[-1]
    df = timed("get_price post_volume, 5 fields, long table",
               lambda: ostrel.get_price(codes, s, e, frequency="1d", adjust_type="post_volume",
                                        fields=["open", "close", "high", "low", "volume"],
                                        expect_df=True))
    print("  rows", len(df))
    timed("get_price none, close+volume, long table",
          lambda: ostrel.get_price(codes, s, e, frequency="1d", adjust_type="none",
                                   fields=["close", "volume"], expect_df=True))
    timed("  (reference) unstack of one price column",
          lambda: df["close"].unstack("order_book_id", fill_value=0))
    timed("get_price post close, wide table", lambda: ostrel.get_price(codes, s, e, fields="close",
                                                                       adjust_type="post"))
    timed("get_factor pe_ratio, long table (first request)",
          lambda: ostrel.get_factor(codes, "pe_ratio", s, e, expect_df=True))
    timed("get_factor ebitda, long table (lazy field)",
          lambda: ostrel.get_factor(codes, "ebitda", s, e, expect_df=True))
    timed("get_style_factor_exposure, 10 styles", lambda: ostrel.get_style_factor_exposure(codes, s, e))
    print("{:<48s} {:8.0f} MB".format("peak RSS", rss_mb()))


if __name__ == "__main__":
    main()
