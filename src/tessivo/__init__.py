"""Factor research for Chinese A-share stocks.

Factors are built from the field leaves and catalogues and the operators
exported here, and evaluated with `tessivo.engine_v2.execute_factor`.
`get_num_threads` and `set_num_threads` read and set the process's thread budget.
"""
from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from .leaf import *  # noqa: F401,F403  Pricing, Fundamentals, Factor
from .func import *  # noqa: F401,F403
from .rolling import *  # noqa: F401,F403
from .slicewise import *  # noqa: F401,F403
from .fix import FIX  # noqa: F401
from ._threads import get_num_threads, set_num_threads  # noqa: F401  the process's thread budget
from . import func as _func, leaf as _leaf, rolling as _rolling, slicewise as _slicewise

__all__ = list(_leaf.__all__) + list(_func.__all__) + list(_rolling.__all__) + list(_slicewise.__all__) + ["FIX"]

try:
    __version__ = _version("tessivo")
except _PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+dev"
