"""Factor analysis: preprocessing, the analysis pipeline and the one-call analysis."""
from importlib import import_module as _import_module

from .._threads import _import_guard
from .evalrun import factor_analysis

# The pipeline draws with bokeh; load it only when one of its names is used.
_PIPELINE = ("FactorEvalcore", "Winzorization", "Normalization", "Neutralization", "ICAnalysis",
             "QuantileReturnAnalysis", "FactorReturnAnalysis")

__all__ = ["factor_analysis", *_PIPELINE]


def __getattr__(name):
    if name in _PIPELINE:
        # under the import guard: a fork meanwhile waits until the pipeline is loaded
        with _import_guard:
            return getattr(_import_module(".evalcore", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # dir() and tab completion offer the pipeline's names before they are loaded
    return sorted(set(globals()) | set(__all__))
