"""Notebook factor analysis."""
from .exposure import execute_factor, factor_analysis

__all__ = ["factor_analysis", "execute_factor"]
