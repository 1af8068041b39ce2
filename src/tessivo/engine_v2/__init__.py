"""Evaluation engine."""
from .runcore import execute_factor

__all__ = ["execute_factor"]
