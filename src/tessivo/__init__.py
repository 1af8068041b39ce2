"""Factor research for Chinese A-share stocks."""
from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

try:
    __version__ = _version("tessivo")
except _PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+dev"
