"""The example notebook runs from top to bottom and shows its charts inline, offline."""
from pathlib import Path

import pytest

from subprocess_env import child_pythonpath

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")

ROOT = Path(__file__).resolve().parents[1]


def test_tour_notebook_executes_with_inline_charts(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", child_pythonpath())
    nb = nbformat.read(ROOT / "examples" / "tour.ipynb", as_version=4)
    # kept without outputs: a stored chart would carry BokehJS (~8 MB) into the repository
    assert all(c.outputs == [] and c.execution_count is None for c in nb.cells if c.cell_type == "code")
    nbclient.NotebookClient(nb, timeout=300, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    data = [o.get("data", {}) for o in outputs]
    assert any("application/vnd.bokehjs_exec.v0+json" in d for d in data)  # the charts, rendered in the notebook
    loaders = [d["application/javascript"] for d in data if "application/vnd.bokehjs_load.v0+json" in d]
    # BokehJS inline, once: the kernel session's first chart carries it
    assert len(loaders) == 1 and "cdn.bokeh.org" not in loaders[0] and len(loaders[0]) > 100_000
    summary = next(o for o in outputs if "t_stat" in str(o.get("data", {}).get("text/plain", "")))
    assert "ir" in summary["data"]["text/plain"]
    assert list(tmp_path.iterdir()) == []  # nothing written outside the notebook
