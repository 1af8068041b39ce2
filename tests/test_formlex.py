"""The formulaic alpha module: its namespace, lookups, trees, look-backs and native plans."""
import contextlib
import io
import os
import subprocess
import sys

import numpy as np
import pytest

with contextlib.redirect_stdout(io.StringIO()):  # the module announces its industry nodes
    import tessivo.formlex as formlex
import tessivo
from tessivo.engine_v2 import runcore
from tessivo.interface import AbstractFactor
from tessivo.leaf import Factor, Pricing, _Factor
from tessivo.slicewise import SlicewiseFactor

# The published formulas, written with the operator names of the package.
FORMULAS = {
    1: '(RANK(TS_ARGMAX(SIGNEDPOWER(IF((RETURNS < 0), STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5)',
    2: '(-1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK(((CLOSE - OPEN) / OPEN)), 6))',
    3: '(-1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10))',
    4: '(-1 * TS_RANK(RANK(LOW), 9))',
    5: '(RANK((OPEN - (SUM(VWAP, 10) / 10))) * (-1 * ABS(RANK((CLOSE - VWAP)))))',
    6: '(-1 * CORRELATION(OPEN, VOLUME, 10))',
    7: 'IF((ADV(20) < VOLUME), ((-1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60)) * SIGN(DELTA(CLOSE, 7))), -1)',
    8: '(-1 * RANK(((SUM(OPEN, 5) * SUM(RETURNS, 5)) - DELAY((SUM(OPEN, 5) * SUM(RETURNS, 5)), 10))))',
    9: 'IF((0 < TS_MIN(DELTA(CLOSE, 1), 5)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 5) < 0), DELTA(CLOSE, 1), (-1 * DELTA(CLOSE, 1))))',
    10: 'RANK(IF((0 < TS_MIN(DELTA(CLOSE, 1), 4)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 4) < 0), DELTA(CLOSE, 1), (-1 * DELTA(CLOSE, 1)))))',
    11: '((RANK(TS_MAX((VWAP - CLOSE), 3)) + RANK(TS_MIN((VWAP - CLOSE), 3))) * RANK(DELTA(VOLUME, 3)))',
    12: '(SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1)))',
    13: '(-1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5)))',
    14: '((-1 * RANK(DELTA(RETURNS, 3))) * CORRELATION(OPEN, VOLUME, 10))',
    15: '(-1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3))',
    16: '(-1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5)))',
    17: '(((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(DELTA(DELTA(CLOSE, 1), 1))) * RANK(TS_RANK((VOLUME / ADV(20)), 5)))',
    18: '(-1 * RANK(((STDDEV(ABS((CLOSE - OPEN)), 5) + (CLOSE - OPEN)) + CORRELATION(CLOSE, OPEN, 10))))',
    19: '((-1 * SIGN(((CLOSE - DELAY(CLOSE, 7)) + DELTA(CLOSE, 7)))) * (1 + RANK((1 + SUM(RETURNS, 250)))))',
    20: '(((-1 * RANK((OPEN - DELAY(HIGH, 1)))) * RANK((OPEN - DELAY(CLOSE, 1)))) * RANK((OPEN - DELAY(LOW, 1))))',
    21: 'IF((((SUM(CLOSE, 8) / 8) + STDDEV(CLOSE, 8)) < (SUM(CLOSE, 2) / 2)), -1, IF(((SUM(CLOSE, 2) / 2) < ((SUM(CLOSE, 8) / 8) - STDDEV(CLOSE, 8))), 1, IF(((1 < (VOLUME / ADV(20))) | EQUAL((VOLUME / ADV(20)), 1)), 1, -1)))',
    22: '(-1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20))))',
    23: 'IF(((SUM(HIGH, 20) / 20) < HIGH), (-1 * DELTA(HIGH, 2)), 0)',
    24: 'IF((((DELTA((SUM(CLOSE, 100) / 100), 100) / DELAY(CLOSE, 100)) < 0.05) | EQUAL((DELTA((SUM(CLOSE, 100) / 100), 100) / DELAY(CLOSE, 100)), 0.05)), (-1 * (CLOSE - TS_MIN(CLOSE, 100))), (-1 * DELTA(CLOSE, 3)))',
    25: 'RANK(((((-1 * RETURNS) * ADV(20)) * VWAP) * (HIGH - CLOSE)))',
    26: '(-1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3))',
    27: 'IF((0.5 < RANK((SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0))), -1, 1)',
    28: 'SCALE(((CORRELATION(ADV(20), LOW, 5) + ((HIGH + LOW) / 2)) - CLOSE))',
    29: '(MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK((-1 * RANK(DELTA((CLOSE - 1), 5))))), 2), 1))))), 1), 5) + TS_RANK(DELAY((-1 * RETURNS), 6), 5))',
    30: '(((1.0 - RANK(((SIGN((CLOSE - DELAY(CLOSE, 1))) + SIGN((DELAY(CLOSE, 1) - DELAY(CLOSE, 2)))) + SIGN((DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))))) * SUM(VOLUME, 5)) / SUM(VOLUME, 20))',
    31: '((RANK(RANK(RANK(DECAY_LINEAR((-1 * RANK(RANK(DELTA(CLOSE, 10)))), 10)))) + RANK((-1 * DELTA(CLOSE, 3)))) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12))))',
    32: '(SCALE(((SUM(CLOSE, 7) / 7) - CLOSE)) + (20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))))',
    33: 'RANK((-1 * ((1 - (OPEN / CLOSE)) ** 1)))',
    34: 'RANK(((1 - RANK((STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)))) + (1 - RANK(DELTA(CLOSE, 1)))))',
    35: '((TS_RANK(VOLUME, 32) * (1 - TS_RANK(((CLOSE + HIGH) - LOW), 16))) * (1 - TS_RANK(RETURNS, 32)))',
    36: '(((((2.21 * RANK(CORRELATION((CLOSE - OPEN), DELAY(VOLUME, 1), 15))) + (0.7 * RANK((OPEN - CLOSE)))) + (0.73 * RANK(TS_RANK(DELAY((-1 * RETURNS), 6), 5)))) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))) + (0.6 * RANK((((SUM(CLOSE, 200) / 200) - OPEN) * (CLOSE - OPEN)))))',
    37: '(RANK(CORRELATION(DELAY((OPEN - CLOSE), 1), CLOSE, 200)) + RANK((OPEN - CLOSE)))',
    38: '((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK((CLOSE / OPEN)))',
    39: '((-1 * RANK((DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR((VOLUME / ADV(20)), 9)))))) * (1 + RANK(SUM(RETURNS, 250))))',
    40: '((-1 * RANK(STDDEV(HIGH, 10))) * CORRELATION(HIGH, VOLUME, 10))',
    41: '(((HIGH * LOW) ** 0.5) - VWAP)',
    42: '(RANK((VWAP - CLOSE)) / RANK((VWAP + CLOSE)))',
    43: '(TS_RANK((VOLUME / ADV(20)), 20) * TS_RANK((-1 * DELTA(CLOSE, 7)), 8))',
    44: '(-1 * CORRELATION(HIGH, RANK(VOLUME), 5))',
    45: '(-1 * ((RANK((SUM(DELAY(CLOSE, 5), 20) / 20)) * CORRELATION(CLOSE, VOLUME, 2)) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2))))',
    46: 'IF((0.25 < (((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10))), -1, IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < 0), 1, (-1 * (CLOSE - DELAY(CLOSE, 1)))))',
    47: '((((RANK((1 / CLOSE)) * VOLUME) / ADV(20)) * ((HIGH * RANK((HIGH - CLOSE))) / (SUM(HIGH, 5) / 5))) - RANK((VWAP - DELAY(VWAP, 5))))',
    48: '(INDUSTRY_NEUTRALIZE(((CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1)) / CLOSE)) / SUM(((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)) ** 2), 250))',
    49: 'IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.1), 1, (-1 * (CLOSE - DELAY(CLOSE, 1))))',
    50: '(-1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5))',
    51: 'IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.05), 1, (-1 * (CLOSE - DELAY(CLOSE, 1))))',
    52: '((((-1 * TS_MIN(LOW, 5)) + DELAY(TS_MIN(LOW, 5), 5)) * RANK(((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220))) * TS_RANK(VOLUME, 5))',
    53: '(-1 * DELTA((((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW)), 9))',
    54: '((-1 * ((LOW - CLOSE) * (OPEN ** 5))) / ((LOW - HIGH) * (CLOSE ** 5)))',
    55: '(-1 * CORRELATION(RANK(((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12)))), RANK(VOLUME), 6))',
    56: '(0 - (1 * (RANK((SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3))) * RANK((RETURNS * CAP)))))',
    57: '(0 - (1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))))',
    58: '(-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6))',
    59: '(-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(((VWAP * 0.728317) + (VWAP * 0.271683))), VOLUME, 4), 16), 8))',
    60: '(0 - (1 * ((2 * SCALE(RANK(((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME)))) - SCALE(RANK(TS_ARGMAX(CLOSE, 10))))))',
    61: '(RANK((VWAP - TS_MIN(VWAP, 16))) < RANK(CORRELATION(VWAP, ADV(180), 18)))',
    62: '((RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK(((RANK(OPEN) + RANK(OPEN)) < (RANK(((HIGH + LOW) / 2)) + RANK(HIGH))))) * -1)',
    63: '((RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION(((VWAP * 0.318108) + (OPEN * 0.6818919999999999)), SUM(ADV(180), 37), 14), 12))) * -1)',
    64: '((RANK(CORRELATION(SUM(((OPEN * 0.178404) + (LOW * 0.821596)), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA(((((HIGH + LOW) / 2) * 0.178404) + (VWAP * 0.821596)), 4))) * -1)',
    65: '((RANK(CORRELATION(((OPEN * 0.00817205) + (VWAP * 0.99182795)), SUM(ADV(60), 9), 6)) < RANK((OPEN - TS_MIN(OPEN, 14)))) * -1)',
    66: '((RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR(((((LOW * 0.96633) + (LOW * 0.03366999999999998)) - VWAP) / (OPEN - ((HIGH + LOW) / 2))), 11), 7)) * -1)',
    67: '((RANK((HIGH - TS_MIN(HIGH, 2))) ** RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1)',
    68: '((TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(((CLOSE * 0.518371) + (LOW * 0.481629)), 1))) * -1)',
    69: '((RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)) ** TS_RANK(CORRELATION(((CLOSE * 0.490655) + (VWAP * 0.5093449999999999)), ADV(20), 5), 9)) * -1)',
    70: '((RANK(DELTA(VWAP, 1)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1)',
    71: 'MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR((RANK(((LOW + OPEN) - (VWAP + VWAP))) ** 2), 16), 4))',
    72: '(RANK(DECAY_LINEAR(CORRELATION(((HIGH + LOW) / 2), ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3)))',
    73: '(MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR(((DELTA(((OPEN * 0.147155) + (LOW * 0.852845)), 2) / ((OPEN * 0.147155) + (LOW * 0.852845))) * -1), 3), 17)) * -1)',
    74: '((RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK(((HIGH * 0.0261661) + (VWAP * 0.9738339))), RANK(VOLUME), 11))) * -1)',
    75: '(RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12)))',
    76: '(MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1)',
    77: 'MIN(RANK(DECAY_LINEAR(((((HIGH + LOW) / 2) + HIGH) - (VWAP + HIGH)), 20)), RANK(DECAY_LINEAR(CORRELATION(((HIGH + LOW) / 2), ADV(40), 3), 6)))',
    78: '(RANK(CORRELATION(SUM(((LOW * 0.352233) + (VWAP * 0.647767)), 20), SUM(ADV(40), 20), 7)) ** RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6)))',
    79: '(RANK(DELTA(INDUSTRY_NEUTRALIZE(((CLOSE * 0.60733) + (OPEN * 0.39266999999999996))), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)))',
    80: '((RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(((OPEN * 0.868128) + (HIGH * 0.131872))), 4))) ** TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1)',
    81: '((RANK(LOG(PRODUCT(RANK((RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)) ** 4)), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1)',
    82: '(MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), ((OPEN * 0.634196) + (OPEN * 0.365804)), 17), 7), 13)) * -1)',
    83: '((RANK(DELAY(((HIGH - LOW) / (SUM(CLOSE, 5) / 5)), 2)) * RANK(RANK(VOLUME))) / (((HIGH - LOW) / (SUM(CLOSE, 5) / 5)) / (VWAP - CLOSE)))',
    84: 'SIGNEDPOWER(TS_RANK((VWAP - TS_MAX(VWAP, 15)), 21), DELTA(CLOSE, 5))',
    85: '(RANK(CORRELATION(((HIGH * 0.876703) + (CLOSE * 0.12329699999999999)), ADV(30), 10)) ** RANK(CORRELATION(TS_RANK(((HIGH + LOW) / 2), 4), TS_RANK(VOLUME, 10), 7)))',
    86: '((TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(((OPEN + CLOSE) - (VWAP + OPEN)))) * -1)',
    87: '(MAX(RANK(DECAY_LINEAR(DELTA(((CLOSE * 0.369701) + (VWAP * 0.6302989999999999)), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1)',
    88: 'MIN(RANK(DECAY_LINEAR(((RANK(OPEN) + RANK(LOW)) - (RANK(HIGH) + RANK(CLOSE))), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3))',
    89: '(TS_RANK(DECAY_LINEAR(CORRELATION(((LOW * 0.967285) + (LOW * 0.03271500000000005)), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15))',
    90: '((RANK((CLOSE - TS_MAX(CLOSE, 5))) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1)',
    91: '((TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1)',
    92: 'MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT(((((HIGH + LOW) / 2) + CLOSE) < (LOW + OPEN))), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7))',
    93: '(TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA(((CLOSE * 0.524434) + (VWAP * 0.47556600000000004)), 3), 16)))',
    94: '((RANK((VWAP - TS_MIN(VWAP, 12))) ** TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1)',
    95: '(RANK((OPEN - TS_MIN(OPEN, 12))) < TS_RANK((RANK(CORRELATION(SUM(((HIGH + LOW) / 2), 19), SUM(ADV(40), 19), 13)) ** 5), 12))',
    96: '(MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1)',
    97: '((RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(((LOW * 0.721001) + (VWAP * 0.278999))), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1)',
    98: '(RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8)))',
    99: '((RANK(CORRELATION(SUM(((HIGH + LOW) / 2), 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1)',
    100: '(0 - (1 * (((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK(((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME)))))) - SCALE(INDUSTRY_NEUTRALIZE((CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30)))))) * (VOLUME / ADV(20)))))',
    101: '((CLOSE - OPEN) / ((HIGH - LOW) + 0.001))',
}

LOOK_BACK = {
    1: 24, 2: 7, 3: 9, 4: 8, 5: 9, 6: 9, 7: 66, 8: 15, 9: 5, 10: 4, 11: 3, 12: 1, 13: 4, 14: 9,
    15: 4, 16: 4, 17: 23, 18: 9, 19: 250, 20: 1, 21: 19, 22: 19, 23: 19, 24: 199, 25: 19, 26:
    10, 27: 6, 28: 23, 29: 11, 30: 19, 31: 30, 32: 234, 33: 0, 34: 5, 35: 32, 36: 199, 37: 200,
    38: 9, 39: 250, 40: 9, 41: 0, 42: 0, 43: 38, 44: 4, 45: 24, 46: 20, 47: 19, 48: 251, 49: 20,
    50: 8, 51: 20, 52: 240, 53: 9, 54: 0, 55: 16, 56: 10, 57: 30, 58: 15, 59: 25, 60: 9, 61:
    196, 62: 49, 63: 239, 64: 147, 65: 72, 66: 16, 67: 24, 68: 35, 69: 31, 70: 83, 71: 225, 72:
    56, 73: 20, 74: 79, 75: 60, 76: 140, 77: 46, 78: 64, 79: 171, 80: 18, 81: 79, 82: 34, 83: 6,
    84: 34, 85: 38, 86: 57, 87: 109, 88: 94, 89: 26, 90: 45, 91: 34, 92: 48, 93: 122, 94: 81,
    95: 80, 96: 102, 97: 118, 98: 55, 99: 86, 100: 29, 101: 0,
}

NOTICE = ">>> industry nuetralize with source = citics_2019"
BASE_SERIES = ["OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "RETURNS", "CAP", "VWAP"]
NAMES = ["alpha{:03}".format(k) for k in range(1, 102)]


def run_python(code):
    # the child imports the very tessivo and ostrel this process uses (installed or in-place build)
    import ostrel
    import tessivo

    roots = [os.path.dirname(os.path.dirname(m.__file__)) for m in (tessivo, ostrel)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(roots + [p for p in sys.path if p]))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return proc.stdout


def reference_tree(k):
    """The alpha built from its published text by Python itself, over the module's series."""
    names = {n: getattr(formlex, n) for n in tessivo.__all__ + BASE_SERIES + ["ADV"]}
    with contextlib.redirect_stdout(io.StringIO()):
        return eval(FORMULAS[k], names)


def structure(obj, seen):
    """Everything a node holds, recursively: kinds, functions (by identity), windows, lags,
    constants with their Python type. `seen` collects the distinct node objects."""
    if isinstance(obj, AbstractFactor):
        seen.add(id(obj))
        if isinstance(obj, _Factor):
            return ("Factor", obj.name)
        return (type(obj).__name__,
                tuple((k, structure(v, seen)) for k, v in sorted(vars(obj).items())))
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, tuple(structure(v, seen) for v in obj))
    if isinstance(obj, dict):
        return ("dict", tuple((k, structure(v, seen)) for k, v in sorted(obj.items())))
    if isinstance(obj, (bool, int, float, str)):
        return (type(obj).__name__, repr(obj))
    assert callable(obj), obj
    return obj


def walk(node, out):
    """Every node object of a tree (shared objects once)."""
    if isinstance(node, AbstractFactor):
        if any(n is node for n in out):
            return out
        out.append(node)
        for v in vars(node).values():
            walk(v, out)
    elif isinstance(node, (list, tuple)):
        for v in node:
            walk(v, out)
    return out


# --- module frame --------------------------------------------------------------------

def test_import_prints_the_industry_notices_and_fetches_nothing():
    # A fresh interpreter without an initialised market: any data request would fail.
    out = run_python("import tessivo.formlex as f; assert f.alpha101 is not None")
    assert out.splitlines() == [NOTICE] * 21


def test_star_import_binds_only_the_lookups():
    out = run_python("from tessivo.formlex import *\n"
                     "print(sorted(k for k in dir() if not k.startswith('__')))")
    assert out.splitlines()[-1] == "['ALPHAS', 'ALPHA_']"
    assert formlex.__all__ == ["ALPHA_", "ALPHAS"]


@pytest.mark.parametrize("setup, error, notices", [
    # a factory that fails while alpha 28 is built
    ("def bad(*a): raise KeyError('boom')\ntessivo.SCALE = bad", "KeyError: 'boom'", 0),
    # a name the package does not export: looked up when alpha 21 runs, after alphas 1 to 20
    ("tessivo.__all__.remove('EQUAL')", "NameError: name 'EQUAL' is not defined", 0),
    # alphas 48, 58 and 59 are built before alpha 60 fails
    ("import tessivo.slicewise as s\nrank = s.RANK\n"
     "def bad(f, *a):\n    if repr(f).startswith('multiply(divide(subtract(subtract('):\n"
     "        raise ValueError('no')\n    return rank(f, *a)\ntessivo.RANK = bad",
     "ValueError: no", 3),
])
def test_a_failing_statement_fails_the_import_with_its_own_error(setup, error, notices):
    out = run_python("import tessivo\n" + setup + "\n"
                     "try:\n    import tessivo.formlex\n"
                     "except Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n")
    lines = out.splitlines()
    assert lines[-1] == error and lines[:-1] == [NOTICE] * notices


def test_namespace_order_after_the_package_names():
    names = list(vars(formlex))
    tail = ["__all__"] + BASE_SERIES + ["ADV", "ALPHA_", "ALPHAS"] + NAMES
    assert names[-len(tail):] == tail
    head = names[:-len(tail)]
    for name in tessivo.__all__:
        assert getattr(formlex, name) is getattr(tessivo, name)
    assert [n for n in head if "alpha" in n] == []


def test_base_series():
    f = formlex
    for name, leaf in [("OPEN", "open"), ("CLOSE", "close"), ("LOW", "low"), ("HIGH", "high"),
                       ("VOLUME", "volume")]:
        assert getattr(f, name) is getattr(Pricing, leaf) is Factor(leaf)
    assert f.CAP is Factor("market_cap")
    assert f.VWAP._arg1 is Factor("total_turnover") and f.VWAP._arg2 is f.VOLUME
    assert f.VWAP._func is np.true_divide and f.VWAP.shift == 0
    numerator, divisor = f.RETURNS._arg1, f.RETURNS._arg2
    assert f.RETURNS._func is np.true_divide and numerator._func is np.subtract
    assert numerator._arg1._factor is f.CLOSE and numerator._arg2 is not divisor  # CLOSE aligned by a day
    for ref in (numerator._arg2, divisor):
        assert ref._factor is f.CLOSE and ref._n == 1
    assert f.RETURNS.shift == 1


# --- ADV, ALPHA_, ALPHAS -------------------------------------------------------------

def test_adv_builds_a_new_moving_average_of_volume():
    a, b = formlex.ADV(20), formlex.ADV(n=20)
    assert a is not b
    assert repr(a) == "ma(Factor('volume'), 20)"
    assert a._factor is formlex.VOLUME and a._window == 20 and a.shift == 19
    assert formlex.ADV(1).shift == 0


def test_adv_reads_ma_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(formlex, "MA", lambda factor, window: calls.append((factor, window)) or "built")
    assert formlex.ADV(7) == "built"
    assert calls == [(formlex.VOLUME, 7)]


@pytest.mark.parametrize("n, name", [(1, "alpha001"), (42, "alpha042"), (101, "alpha101")])
def test_alpha_lookup_by_number(n, name):
    assert formlex.ALPHA_(n) is getattr(formlex, name)
    assert formlex.ALPHA_(n=n) is formlex.ALPHA_(n)


@pytest.mark.parametrize("n", [0, 102, 1000, -1, 1.0])
def test_alpha_lookup_of_unbound_numbers(n):
    assert formlex.ALPHA_(n) is None


@pytest.mark.parametrize("n", [None, [1], object()])
def test_alpha_lookup_format_errors(n):
    with pytest.raises(TypeError) as expected:
        "alpha{:03}".format(n)
    with pytest.raises(TypeError) as got:
        formlex.ALPHA_(n)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("n", ["1", "101", ""])
def test_alpha_lookup_refuses_strings(n):
    # A zero-padded string would otherwise name another alpha ("1" -> "alpha100").
    with pytest.raises(ValueError, match="'=' alignment not allowed in string format specifier"):
        formlex.ALPHA_(n)


def _python_functions():
    """Plain Python functions with the same parameters."""
    ns = {}
    exec("def ADV(n): pass\ndef ALPHA_(n): pass\ndef ALPHAS(): pass\n", ns)
    return ns


@pytest.mark.parametrize("name", ["ADV", "ALPHA_", "ALPHAS"])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((1, 2), {}), ((), {"x": 1}), ((1,), {"n": 2}), ((1, 2), {"x": 3}), ((), {"n": 1, "m": 2}),
])
def test_argument_errors_read_like_the_interpreters(name, args, kwargs):
    reference = _python_functions()[name]
    try:
        reference(*args, **kwargs)
    except TypeError as e:
        message = str(e)
    else:
        return  # a valid call of this function
    with pytest.raises(TypeError) as got:
        getattr(formlex, name)(*args, **kwargs)
    assert str(got.value) == message


def test_alpha_set():
    got = formlex.ALPHAS()
    assert list(got) == ["WorldQuant_" + n for n in NAMES]
    assert all(got["WorldQuant_" + n] is getattr(formlex, n) for n in NAMES)
    assert formlex.ALPHAS() is not got
    got.clear()
    assert len(formlex.ALPHAS()) == 101


def test_lookups_read_the_namespace_when_called(monkeypatch):
    mine = formlex.alpha101 * 2
    monkeypatch.setattr(formlex, "alpha005", mine)
    monkeypatch.setattr(formlex, "alpha999", mine, raising=False)
    monkeypatch.setattr(formlex, "ALPHA_LIKE", mine, raising=False)  # upper case: not an alpha
    assert formlex.ALPHA_(5) is mine and formlex.ALPHA_(999) is mine
    got = formlex.ALPHAS()
    assert got["WorldQuant_alpha005"] is mine
    assert list(got)[-1] == "WorldQuant_alpha999" and len(got) == 102


# --- the trees -----------------------------------------------------------------------

@pytest.mark.parametrize("k", range(1, 102))
def test_tree_is_the_published_formula(k):
    """Same node kinds, functions, operand order, windows, lags and constants (ints stay ints,
    floats are the exact doubles), and the same sharing: base series are one object, every
    other written sub-expression its own node."""
    alpha, reference = formlex.ALPHA_(k), reference_tree(k)
    seen_alpha, seen_reference = set(), set()
    assert structure(alpha, seen_alpha) == structure(reference, seen_reference)
    assert len(seen_alpha) == len(seen_reference)


@pytest.mark.parametrize("k", range(1, 102))
def test_look_back(k):
    assert formlex.ALPHA_(k).shift == LOOK_BACK[k]


def test_base_series_are_shared_by_the_trees():
    nodes = walk(formlex.alpha025, [])
    assert any(n is formlex.RETURNS for n in nodes) and any(n is formlex.VWAP for n in nodes)
    # the two ADV(20) of alpha 100 are separate nodes
    advs = [n for n in walk(formlex.alpha100, []) if repr(n) == "ma(Factor('volume'), 20)"]
    assert len(advs) == 2
    # DELTA(CLOSE, 1) is written five times in alpha 9
    deltas = [n for n in walk(formlex.alpha009, []) if repr(n) == "subtract(Factor('close'), REF(Factor('close'), 1))"]
    assert len(deltas) == 5


@pytest.mark.parametrize("k, text", [
    (101, "divide(subtract(Factor('close'), Factor('open')), add(subtract(Factor('high'), Factor('low')), 0.001))"),
    (41, "subtract(power(multiply(Factor('high'), Factor('low')), 0.5), "
         "divide(Factor('total_turnover'), Factor('volume')))"),
    (33, "Slicewise(rank, multiply(power(subtract(1, divide(Factor('open'), Factor('close'))), 1), -1))"),
    (12, "multiply(sign(subtract(Factor('volume'), REF(Factor('volume'), 1))), "
         "multiply(subtract(Factor('close'), REF(Factor('close'), 1)), -1))"),
    (6, "multiply(correlation(Factor('open'), Factor('volume')), -1)"),
    (4, "multiply(ts_rank(Slicewise(rank, Factor('low')), 9), -1)"),
    (63, "multiply(subtract(Slicewise(rank, wma(subtract(Slicewise(industry_neutralize, Factor('close')), "
         "REF(Slicewise(industry_neutralize, Factor('close')), 2)), 8)), Slicewise(rank, wma(correlation("
         "shift(add(multiply(divide(Factor('total_turnover'), Factor('volume')), 0.318108), "
         "multiply(Factor('open'), 0.6818919999999999)), 215), sum(ma(Factor('volume'), 180), 37)), 12))), -1)"),
    (100, "subtract(0, multiply(multiply(subtract(multiply(Slicewise(scale, Slicewise(industry_neutralize, "
          "Slicewise(industry_neutralize, Slicewise(rank, multiply(divide(subtract(subtract(Factor('close'), "
          "Factor('low')), subtract(Factor('high'), Factor('close'))), subtract(Factor('high'), Factor('low'))), "
          "Factor('volume')))))), 1.5), Slicewise(scale, Slicewise(industry_neutralize, subtract(correlation("
          "shift(Factor('close'), 19), Slicewise(rank, ma(Factor('volume'), 20))), Slicewise(rank, "
          "ts_argmin(Factor('close'), 30)))))), divide(Factor('volume'), ma(Factor('volume'), 20))), 1))"),
])
def test_printed_forms(k, text):
    assert repr(formlex.ALPHA_(k)) == text


@pytest.mark.parametrize("k, weights", [
    (63, (0.318108, 0.6818919999999999)), (66, (0.96633, 0.03366999999999998)),
    (69, (0.490655, 0.5093449999999999)), (79, (0.60733, 0.39266999999999996)),
    (85, (0.876703, 0.12329699999999999)), (87, (0.369701, 0.6302989999999999)),
    (89, (0.967285, 0.03271500000000005)), (93, (0.524434, 0.47556600000000004)),
])
def test_complementary_weights_are_the_subtracted_doubles(k, weights):
    w, v = weights
    assert v == 1 - w
    assert repr(w) in repr(formlex.ALPHA_(k)) and repr(v) in repr(formlex.ALPHA_(k))


# --- native plans --------------------------------------------------------------------

def per_stock_forms(factor):
    """The evaluable forms the engine walks per stock: the factor's own and, for every
    cross-sectional node in it, those of its sub-factors."""
    forms = [factor.expr]
    pending = [factor]
    while pending:
        node = pending.pop()
        for dep in node.dependencies:
            if isinstance(dep, SlicewiseFactor):
                for sub in dep.sub_factors:
                    forms.append(sub.expr)
                    pending.append(sub)
    return forms


@pytest.mark.parametrize("k", range(1, 102))
def test_every_alpha_compiles_to_native_plans(k):
    for form in per_stock_forms(formlex.ALPHA_(k)):
        assert runcore._native_plan(form) is not None
