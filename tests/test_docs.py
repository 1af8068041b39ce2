"""The guide and the reference pages: generated pages current, links valid, worked examples run."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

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
    index_close = csv[csv.order_book_id == "000300.XSHG"].set_index("date").close
    expected = index_close.reindex(dates) / index_close[dates[0]] - 1
    np.testing.assert_allclose(record.benchmark_return.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-14)
    # the stored market is the one the example built: the store loads back with the same tables
    import ostrel
    ostrel.init(str(tmp_path / "analysis_store"))
    assert ostrel.index_components("000300.XSHG", dates[0]) == namespace["stocks"]
    assert set(ostrel.get_instrument_industry(namespace["stocks"], date=dates[0]).first_industry_name) == {
        "银行", "食品饮料"}
