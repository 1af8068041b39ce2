"""Native ops of the func and dynavg families against the Python functions they replace."""
import warnings

import numpy as np
import pytest

import tessivo.func as F
from tessivo._dynavg import dynavg, dynavg_array

nan = float("nan")
rng = np.random.default_rng(5)
N = 64


def floats(n=N):
    x = rng.normal(size=n) * 10.0 ** rng.integers(-2, 3, n)
    x[rng.random(n) < 0.15] = nan
    x[rng.random(n) < 0.05] = np.inf
    x[rng.random(n) < 0.05] = -np.inf
    x[rng.random(n) < 0.05] = 0.0
    return x


F8 = floats()
F8B = floats()
F8B[::7] = F8[::7]  # ties
B1 = rng.random(N) > 0.5
I8 = rng.integers(-3, 4, N)

CASES = [
    ("numpy.sign", np.sign, (F8,)),
    ("numpy.sign", np.sign, (I8,)),
    ("numpy.log", np.log, (F8,)),
    ("numpy.log", np.log, (np.abs(I8),)),
    ("numpy.exp", np.exp, (F8,)),
    ("numpy.equal", np.equal, (F8, F8B)),
    ("numpy.equal", np.equal, (F8, 0.0)),
    ("numpy.equal", np.equal, (B1, B1[::-1].copy())),
    ("numpy.equal", np.equal, (I8, 1.0)),
    ("numpy.minimum", np.minimum, (F8, F8B)),
    ("numpy.maximum", np.maximum, (F8, F8B)),
    ("numpy.fmin", np.fmin, (F8, F8B)),
    ("numpy.fmax", np.fmax, (F8, F8B)),
    ("numpy.minimum", np.minimum, (F8, 0.5)),
    ("numpy.fmax", np.fmax, (0.5, F8)),
    ("numpy.maximum", np.maximum, (I8, 0.5)),
    ("numpy.fmin", np.fmin, (B1, F8)),
    ("numpy.where", np.where, (B1, F8, F8B)),
    ("numpy.where", np.where, (B1, 1.0, 0.0)),
    ("numpy.where", np.where, (F8, F8B, 2.0)),
    ("numpy.where", np.where, (I8, 1.0, F8)),
    ("tessivo.func.as_float", F.as_float, (F8,)),
    ("tessivo.func.as_float", F.as_float, (B1,)),
    ("tessivo.func.as_float", F.as_float, (I8,)),
    ("tessivo.func.RefFactor._ref", F.RefFactor._ref, (F8, 3)),
    ("tessivo.func.RefFactor._ref", F.RefFactor._ref, (B1, 1)),
    ("tessivo.func.RefFactor._ref", F.RefFactor._ref, (F8, N + 5)),
    ("tessivo.func.RefFactor._ref", F.RefFactor._ref, (F8, True)),
    ("tessivo.func.cross", F.cross, (F8, F8B)),
    ("tessivo.func.cross", F.cross, (F8, 0.0)),
    ("tessivo.func.cross", F.cross, (0.0, F8)),
    ("tessivo.func.cross", F.cross, (B1, F8)),
    ("tessivo.func.cross", F.cross, (I8, 1)),
    ("tessivo.func.cross", F.cross, (I8, I8[::-1].copy())),
    ("tessivo.func.cross", F.cross, (F8[:1], 0.0)),
    ("tessivo.func.cross", F.cross, (F8[:0], 0.0)),
    ("tessivo.func.cross", F.cross, (F8[:2], F8B)),
    ("tessivo.func.fillna_value", F.fillna_value, (F8, 0.0)),
    ("tessivo.func.fillna_value", F.fillna_value, (F8, 3)),
    ("tessivo.func.fillna_value", F.fillna_value, (F8, F8B)),
    ("tessivo.func.fillna_forward", F.fillna_forward, (F8, 2)),
    ("tessivo.func.fillna_forward", F.fillna_forward, (F8, 1000)),
    ("tessivo.func.fillna_forward", F.fillna_forward, (F8, 1.5)),
    ("tessivo.func.fillna_forward", F.fillna_forward, (np.nan_to_num(F8), 2)),
    ("tessivo.func.fillna_forward", F.fillna_forward, (I8, 2)),
    ("tessivo.func.fillna_mean", F.fillna_mean, (F8, 1)),
    ("tessivo.func.fillna_mean", F.fillna_mean, (F8, 5)),
    ("tessivo.func.fillna_mean", F.fillna_mean, (F8, 9)),
    ("tessivo.func.fillna_mean", F.fillna_mean, (F8, N + 1)),
    ("tessivo.func.fillna_mean", F.fillna_mean, (B1, 3)),
    ("tessivo._dynavg.dynavg", dynavg, (F8, 0.3)),
    ("tessivo._dynavg.dynavg", dynavg, (np.nan_to_num(F8, posinf=5, neginf=-5), 0.3)),
    ("tessivo._dynavg.dynavg", dynavg, (F8, 1)),
    ("tessivo._dynavg.dynavg_array", dynavg_array, (np.nan_to_num(F8, posinf=5, neginf=-5), rng.random(N))),
]

# numpy's SIMD exp/log differ from the C library's by at most one unit in the last place.
TRANSCENDENTAL = {"numpy.log", "numpy.exp"}


@pytest.mark.parametrize("name,func,args", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_native_op_matches_python(name, func, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = func(*args)
        got = F._native_call(name, *args)
    assert got is not NotImplemented
    assert isinstance(got, np.ndarray) and got.dtype == expected.dtype and got.shape == expected.shape
    if name in TRANSCENDENTAL:
        np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    else:
        np.testing.assert_array_equal(got, expected)


DECLINED = [
    ("numpy.sign", (B1,)),  # numpy has no boolean sign
    ("numpy.sign", (1.0,)),  # numbers stay with Python
    ("numpy.log", (B1,)),  # float16 in numpy
    ("numpy.minimum", (B1, B1)),
    ("numpy.minimum", (I8, I8)),
    ("numpy.minimum", (F8, 1)),  # an int constant never comes from the expression model
    ("numpy.where", (B1, B1, B1)),
    ("numpy.where", (1.0, 2.0, 3.0)),
    ("tessivo.func.as_float", (2.0,)),  # AttributeError in Python
    ("tessivo.func.RefFactor._ref", (F8, 1.0)),  # TypeError in Python
    ("tessivo.func.RefFactor._ref", (2.0, 1)),
    ("tessivo.func.cross", (1.0, 2.0)),
    ("tessivo.func.cross", (F8, "a")),
    ("tessivo.func.cross", (F8, None)),
    ("tessivo.func.fillna_value", (F8, None)),
    ("tessivo.func.fillna_value", (B1, 0.0)),
    ("tessivo.func.fillna_forward", (F8, None)),
    ("tessivo.func.fillna_mean", (F8, 0)),
    ("tessivo.func.fillna_mean", (F8, 2.0)),
    ("tessivo._dynavg.dynavg", (B1, 0.5)),
    ("tessivo._dynavg.dynavg", (I8.astype(float), "0.5")),
    ("tessivo._dynavg.dynavg", (1.0, 0.5)),
    ("tessivo._dynavg.dynavg_array", (F8, 0.5)),
]


@pytest.mark.parametrize("name,args", DECLINED, ids=[f"{d[0]}-{i}" for i, d in enumerate(DECLINED)])
def test_native_op_declines_what_it_does_not_reproduce(name, args):
    assert F._native_call(name, *args) is NotImplemented


@pytest.mark.parametrize(
    "name,args,error",
    [
        ("numpy.minimum", (F8[:3], F8[:2]), ValueError),
        ("numpy.where", (B1[:3], F8[:2], 1.0), ValueError),
        ("tessivo.func.cross", (F8[:5], F8[:3]), ValueError),
        ("tessivo._dynavg.dynavg_array", (F8[:3], F8[:2]), AssertionError),
    ],
)
def test_native_op_errors_match_python(name, args, error):
    func = {"numpy.minimum": np.minimum, "numpy.where": np.where, "tessivo.func.cross": F.cross,
            "tessivo._dynavg.dynavg_array": dynavg_array}[name]
    with pytest.raises(error) as python_error:
        func(*args)
    with pytest.raises(error) as native_error:
        F._native_call(name, *args)
    if error is ValueError:
        assert str(native_error.value) == str(python_error.value)


def test_one_element_arrays_broadcast_like_numpy():
    one = np.array([2.0])
    np.testing.assert_array_equal(F._native_call("numpy.fmin", one, F8), np.fmin(one, F8))
    np.testing.assert_array_equal(F._native_call("numpy.where", B1, one, F8), np.where(B1, one, F8))
