"""The guide and the reference pages: generated pages current, links valid, worked examples run."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from subprocess_env import child_pythonpath

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT / "docs" / "reference"


def test_reference_pages_equal_what_the_package_generates(tmp_path):
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen-reference"), str(tmp_path)], env=env, check=True,
                   capture_output=True)
    generated = {p.name: p.read_text(encoding="utf-8") for p in tmp_path.iterdir()}
    committed = {p.name: p.read_text(encoding="utf-8") for p in REFERENCE.iterdir()}
    assert sorted(committed) == sorted(generated)
    for name, text in generated.items():
        assert committed[name] == text, f"docs/reference/{name} is stale: run tools/gen-reference"


def test_reference_pages_cover_the_package():
    import tessivo
    from tessivo import formlex, indicators

    ops = (REFERENCE / "operators.md").read_text(encoding="utf-8")
    for name in tessivo.__all__:
        if name not in ("Factor", "Pricing", "Fundamentals"):
            assert f"| `{name}" in ops, name
    inds = (REFERENCE / "indicators.md").read_text(encoding="utf-8")
    assert all(f"| `{n}(" in inds for n in indicators.__all__)
    alphas = (REFERENCE / "alphas.md").read_text(encoding="utf-8")
    assert [f"alpha{i:03}" for i in range(1, 102)] == re.findall(r"^\| `(alpha\d{3})`", alphas, re.M)
    assert f"| `alpha001` | {formlex.alpha001.shift} |" in alphas
    fields = (REFERENCE / "fields.md").read_text(encoding="utf-8")
    assert "`pe_ratio`" in fields and "(301 fields)" in fields


def test_relative_links_of_readme_and_guide_resolve():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "docs/guide.md" in readme
    for doc in (ROOT / "README.md", ROOT / "docs" / "guide.md"):
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", doc.read_text(encoding="utf-8")):
            assert (doc.parent / target).exists(), f"{doc.name}: broken link {target}"


def test_guide_code_compiles_and_builds_its_factors():
    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", guide, re.S)
    for i, block in enumerate(blocks):
        compile(block, f"guide.md block {i}", "exec")
    section = guide[guide.index("## Writing a factor"):guide.index("## Evaluating a factor")]
    namespace = {}
    exec(re.search(r"```python\n(.*?)```", section, re.S).group(1), namespace)
    assert namespace["momentum"].shift == 20 and namespace["surge"].shift == 19


def run_guide_example(marker, tmp_path, monkeypatch):
    """Runs the guide's code block under <!-- marker --> in tmp_path; returns its namespace."""
    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    code = re.search(r"<!-- %s -->\n```python\n(.*?)```" % marker, guide, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(code, f"guide.md {marker}", "exec"), namespace)
    return namespace


def test_guide_store_example_runs(tmp_path, monkeypatch):
    namespace = run_guide_example("store-example", tmp_path, monkeypatch)
    assert (tmp_path / "my_store" / "prices.parquet").exists()
    ma5 = namespace["ma5"]
    assert ma5.shape == (40, 3) and np.isnan(ma5.iloc[10, 1])


def test_guide_analysis_store_example_runs(tmp_path, monkeypatch):
    namespace = run_guide_example("analysis-store-example", tmp_path, monkeypatch)
    assert (tmp_path / "analysis_store" / "industry.parquet").exists()
    for part in ("ic", "ic_decay", "ic_industry_distribute", "quantile_factor_returns", "quantile_turnover"):
        assert (tmp_path / f"reversal_{part}.html").exists(), part
    record = namespace["record"]
    dates = record.quantile_factor_returns.columns
    assert record.ic.notna().sum() >= len(dates) - 1 > 15
    # the benchmark curve: the index's closes from the CSV, compounded from the first analysed date
    csv = namespace["prices"]
    assert csv.date.map(type).eq(str).all()      # read as text, for the store to check
    index = csv[csv.order_book_id == "000300.XSHG"]
    index_close = index.set_index(pd.to_datetime(index.date, format="%Y-%m-%d")).close
    expected = index_close.reindex(dates) / index_close[dates[0]] - 1
    np.testing.assert_allclose(record.benchmark_return.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-14)
    # the stored market is the one the example built: the store loads back with the same tables
    import ostrel
    ostrel.init(str(tmp_path / "analysis_store"))
    assert ostrel.index_components("000300.XSHG", dates[0]) == namespace["stocks"]
    assert set(ostrel.get_instrument_industry(namespace["stocks"], date=dates[0]).first_industry_name) == {
        "银行", "食品饮料"}
    # the pipeline on the same store, with a table up to the calendar's last day: the forward returns that
    # would end after it are missing
    from tessivo.analysis import FactorEvalcore, ICAnalysis
    from tessivo.engine_v2 import execute_factor

    last = ostrel.get_trading_dates("2024-06-01", "2024-12-31")[-1]
    table = execute_factor(namespace["reversal"], namespace["stocks"], "2024-03-01", last)
    engine = FactorEvalcore()
    engine.append(("ic", ICAnalysis()))
    ic = engine.analysis(table, "daily", periods=[1, 5])["ic"].ic
    assert ic.index[-1] == last == pd.Timestamp("2024-06-28")
    assert ic["P_1"].iloc[-1:].isna().all() and ic["P_1"].iloc[:-1].notna().all()
    assert ic["P_5"].iloc[-5:].isna().all() and ic["P_5"].iloc[:-5].notna().all()


# ---------------------------------------------------------------- every documented example runs

def documented_objects():
    """(name, object, module) of every public object of the package whose docstring holds
    interpreter examples: module members, and the public members of public classes."""
    import doctest
    import importlib
    import inspect
    import pkgutil

    import tessivo

    names = ["tessivo"] + [m.name for m in pkgutil.walk_packages(tessivo.__path__, "tessivo.")]
    found, seen = [], set()

    def visit(obj, name, module):
        # examples run in the globals of the module that defines them, as doctest runs them
        if id(obj) in seen:
            return
        seen.add(id(obj))
        doc = getattr(obj, "__doc__", None)
        if isinstance(doc, str) and doctest.DocTestParser().get_examples(doc):
            found.append((name, obj, module))
        if inspect.isclass(obj):
            for key, member in vars(obj).items():
                if not key.startswith("_"):
                    visit(member, f"{name}.{key}", module)

    for modname in names:
        module = importlib.import_module(modname)
        public = getattr(module, "__all__", None) or [k for k in vars(module) if not k.startswith("_")]
        visit(module, modname, module)
        for key in public:
            obj = getattr(module, key, None)
            home = getattr(obj, "__module__", None) or ""
            if home.startswith("tessivo"):
                visit(obj, f"{modname}.{key}", sys.modules.get(home, module))
    return found


class _NoBrowser:
    def open(self, *a, **k):
        return True

    open_new = open_new_tab = open


@pytest.fixture
def built_in_market(tmp_path, monkeypatch):
    """The built-in market as a user's session starts it; pages written to a scratch folder, no browser."""
    import bokeh.io.showing

    import ostrel

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(bokeh.io.showing, "get_browser_controller", lambda browser=None: _NoBrowser())
    return ostrel.init()


def test_every_public_docstring_example_runs(built_in_market):
    import doctest

    import tessivo

    objects = documented_objects()
    assert {"tessivo.notebook.factor_analysis", "tessivo.extension.UserDefinedLeafFactor"} <= {n for n, _, _ in objects}
    for name, obj, module in objects:
        # a session that imported the package's names, in the globals of the example's module
        namespace = {**{k: getattr(tessivo, k) for k in tessivo.__all__}, **vars(module)}
        for example in doctest.DocTestParser().get_examples(obj.__doc__):
            try:
                exec(compile(example.source, f"<{name} example>", "single"), namespace)
            except Exception as exc:
                pytest.fail(f"{name}: {example.source.strip()!r} raised {exc!r}")


def test_every_guide_example_runs(built_in_market):
    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    namespace = {}
    for i, block in enumerate(re.findall(r"```python\n(.*?)```", guide, re.S)):
        exec(compile(block, f"guide.md block {i}", "exec"), namespace)


def test_the_user_leaf_example_evaluates(built_in_market):
    import doctest

    import ostrel
    from tessivo import extension
    from tessivo.engine_v2 import execute_factor

    namespace = dict(vars(extension))
    for example in doctest.DocTestParser().get_examples(extension.UserDefinedLeafFactor.__doc__):
        exec(compile(example.source, "<UserDefinedLeafFactor example>", "single"), namespace)
    leaf = extension.UserDefinedLeafFactor("turnover_rate_weekly", namespace["get_turnover_weekly"])
    codes = ostrel.all_instruments("CS", date="2017-03-01")["order_book_id"].tolist()[:20]
    got = execute_factor(leaf, codes, "2017-03-01", "2017-03-31")
    # the weekly turnover from the bars: volume over shares outstanding, summed over 5 trading days
    days = ostrel.get_trading_dates("2017-02-01", "2017-03-31")
    volume = ostrel.get_price(codes, days[0], days[-1], fields="volume", adjust_type="none", expect_df=True)
    shares = ostrel.get_factor(codes, "capital", days[0], days[-1], expect_df=True)
    daily = (volume["volume"] / shares["capital"] * 100).unstack(0).reindex(pd.DatetimeIndex(days)).fillna(0.0)
    weekly = daily.rolling(5).sum().loc["2017-03-01":]
    assert got.notna().values.any()
    mask = got.notna().to_numpy()
    np.testing.assert_allclose(got.to_numpy()[mask], weekly[got.columns].to_numpy()[mask], rtol=1e-12)


# ---------------------------------------------------------------- what a user reads and completes
def test_the_analysis_package_offers_every_exported_name():
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    code = ("import sys, tessivo.analysis as a\n"
            "print(sorted(set(a.__all__) - set(dir(a))))\n"
            "print('tessivo.analysis.evalcore' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    # every name of __all__ is offered, and offering them loads nothing
    assert out.split("\n")[:2] == ["[]", "False"]
    import tessivo.analysis

    assert {"FactorEvalcore", "Winzorization", "ICAnalysis", "factor_analysis"} <= set(tessivo.analysis.__all__)
    jedi = pytest.importorskip("jedi")
    offered = {c.name for c in jedi.Interpreter("tessivo.analysis.", [{"tessivo": __import__("tessivo")}]).complete()}
    assert set(tessivo.analysis.__all__) <= offered


def test_the_notebook_docstring_names_every_neutralisation_and_the_negated_ic():
    from tessivo.notebook import exposure

    doc = exposure.factor_analysis.__doc__
    listed = re.search(r"^neutralization : \{(.*?)\}, 默认 'none'$", doc, re.M).group(1)
    assert re.findall(r"'(\w+)'", listed) == ["none", "industry", "market", "industry_market", "style",
                                              "industry_style"]
    ascending = re.search(r"^ascending : .*?\n(?=\S)", doc, re.M | re.S).group(0)
    assert "rank_ic 为 True 时 IC 按取负后的因子值计算" in ascending and "rank_ic 为 False 时 IC 不取负" in ascending


def test_drawing_keeps_the_benchmark_series_as_the_guide_says(market, tmp_path):
    import ostrel
    from tessivo.notebook import exposure

    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    assert "renames its benchmark" not in guide and "`benchmark_return` is left as it is" in guide
    codes = sorted(ostrel.all_instruments("CS", date="2022-01-04").order_book_id)
    close = ostrel.get_price(codes, "2021-12-01", "2022-03-31", fields="close", adjust_type="post")
    record = exposure.factor_analysis(-close.pct_change(5, fill_method=None).iloc[5:], 5)
    benchmark = record.benchmark_return.copy()
    assert benchmark.name == "000300.XSHG"
    record.save_figs(to=str(tmp_path / "figs"))
    record.save_figs(mode="column", to=str(tmp_path / "page"))
    pd.testing.assert_series_equal(record.benchmark_return, benchmark)
    for table in (record.quantile_factor_returns, record.quantile_turnover):
        assert all(isinstance(label, str) for label in table.index)
