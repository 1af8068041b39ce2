"""Main job: evaluate factors over the built-in demo market and show the tables."""
import time

import ostrel
import tessivo
from tessivo import CS_ZSCORE, MA, RANK, REF, STD, Factor
from tessivo.engine_v2 import execute_factor

t = time.perf_counter()
ostrel.init()  # the built-in synthetic A-share market
stocks = list(ostrel.all_instruments("CS")["order_book_id"])
end = ostrel.get_latest_trading_date()
start = ostrel.get_trading_dates(end - __import__("pandas").Timedelta(days=365), end)[0]
print(f"tessivo {tessivo.__version__}: demo market of {len(stocks)} stocks, "
      f"{start:%Y-%m-%d} to {end:%Y-%m-%d} (built in {time.perf_counter() - t:.2f}s)")

close, volume = Factor("close"), Factor("volume")
factors = {
    "5-day reversal, ranked": RANK(-(close / REF(close, 5) - 1)),
    "volume surprise, z-scored": CS_ZSCORE(volume / MA(volume, 20) - 1),
    "20-day volatility": STD(close / REF(close, 1) - 1, 20),
}
for name, factor in factors.items():
    t = time.perf_counter()
    table = execute_factor(factor, stocks, start, end)
    elapsed = time.perf_counter() - t
    print(f"\n{name}: {factor!r}")
    print(f"{table.shape[0]} dates x {table.shape[1]} stocks, "
          f"{table.notna().to_numpy().mean():.0%} filled, evaluated in {elapsed:.3f}s")
    print(table.iloc[-5:, :6].round(4).to_string())

# Test the reversal factor: rank IC every 5 days and quintile returns. High values are the good ones, so
# ascending=False: q0 holds the largest values and the IC is that of the factor itself (the default
# ascending=True negates the factor for the IC and starts the quintiles at the smallest values).
from tessivo.notebook import factor_analysis  # noqa: E402

t = time.perf_counter()
record = factor_analysis(-(close / REF(close, 5) - 1), 5, start_date=start, end_date=end, ascending=False)
s = record.ic_summary
print(f"\nfactor test of 5-day reversal ({time.perf_counter() - t:.2f}s): rank IC mean {s['mean']:.4f}, "
      f"IR {s['ir']:.3f}, t {s['t_stat']:.2f}, positive on {s['positive']} of {s['positive'] + s['negative']} dates")
print("quintile cumulative returns at the end:",
      ", ".join(f"{tag} {value:+.2%}" for tag, value in record.quantile_factor_returns.iloc[:, -1].items()))
