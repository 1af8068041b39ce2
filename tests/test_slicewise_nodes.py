"""Cross-sectional node classes and the factories' build-time checks."""
import functools

import pytest

import tessivo.slicewise as sw
from tessivo.interface import AbstractFactor, ShiftedFactor
from tessivo.leaf import Factor

CLOSE, OPEN = Factor("close"), Factor("open")


def test_module_frame():
    assert sw.__all__ == ["RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                          "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
                          "SYMMETRIC_ORTH"]
    assert sw.SlicewiseFactor.__bases__ == (AbstractFactor,)
    assert sw.UnarySlicewiseFactor.__bases__ == (sw.SlicewiseFactor,)
    assert sw.CombinedSlicewiseFactor.__bases__ == (sw.SlicewiseFactor,)


@pytest.mark.parametrize("node", [
    sw.RANK(CLOSE), sw.SCALE(CLOSE), sw.DEMEAN(CLOSE), sw.CS_ZSCORE(CLOSE), sw.QUANTILE(CLOSE),
    sw.TOP(CLOSE), sw.BOTTOM(CLOSE), sw.CS_FILLNA(CLOSE),
    sw.CS_REGRESSION_RESIDUAL(CLOSE, OPEN), sw.SYMMETRIC_ORTH(CLOSE, OPEN),
])
def test_every_node_is_leaf_like(node):
    assert isinstance(node, sw.SlicewiseFactor)
    assert node.expr is node
    assert node.dependencies == [node] and node.dependencies is not node.dependencies
    assert hash(node) == id(node)
    assert node.shift == 0


def test_identity_and_dependencies_in_trees():
    a, b = sw.RANK(CLOSE), sw.RANK(CLOSE)
    assert hash(a) != hash(b) and len({a, b}) == 2
    tree = a + a * b
    assert tree.dependencies == [a, a, b] and set(tree.dependencies) == {a, b}


def test_unary_node_calls_kernel_with_tables_then_stored_arguments():
    calls = []

    def kernel(*args, **kwargs):
        calls.append((args, dict(kwargs)))
        kwargs["k"] = "changed"
        return "result"

    node = sw.UnarySlicewiseFactor(kernel, CLOSE, 3, k=1)
    assert node._func is kernel and node._factor is CLOSE
    assert node._args == (3,) and node._kwargs == {"k": 1}
    assert node.execute("table") == "result"
    assert node.execute("table") == "result"
    assert calls == [(("table", 3), {"k": 1})] * 2
    assert node._kwargs == {"k": 1}
    assert repr(node) == "Slicewise(kernel, Factor('close'))"
    subs = node.sub_factors
    assert subs == [CLOSE] and subs is not node.sub_factors


def test_unary_node_keywords_bind_own_parameters():
    node = sw.UnarySlicewiseFactor(factor=CLOSE, func=len)
    assert node._func is len and node._factor is CLOSE and node._kwargs == {}
    assert sw.UnarySlicewiseFactor(len, CLOSE)._kwargs is not node._kwargs


def test_combined_node():
    seen = []

    def add(*dfs):
        seen.append(dfs)
        return sum(dfs)

    deep = ShiftedFactor(CLOSE, 4)
    node = sw.CombinedSlicewiseFactor(add, deep, OPEN)
    assert node.shift == 4 and node._shift == 4
    assert node.sub_factors == (deep, OPEN) and node.sub_factors is node.sub_factors
    assert node.execute(1, 2) == 3 and seen == [(1, 2)]
    assert repr(node) == "Slicewise({}, ({!r}, {!r}))".format(add, deep, OPEN)
    single = sw.CombinedSlicewiseFactor(add, CLOSE)
    assert repr(single) == "Slicewise({}, (Factor('close'),))".format(add)
    with pytest.raises(ValueError):
        sw.CombinedSlicewiseFactor(add)
    with pytest.raises(AttributeError):
        sw.CombinedSlicewiseFactor(add, CLOSE, 1.5)


def test_shift_follows_the_input():
    assert sw.RANK(ShiftedFactor(CLOSE, 4)).shift == 4
    loose = sw.UnarySlicewiseFactor(len, 7)
    with pytest.raises(AttributeError):
        loose.shift
    # Arithmetic aligns a cross-sectional node by its look-back like any factor.
    tree = sw.RANK(ShiftedFactor(CLOSE, 4)) + OPEN
    assert tree.shift == 4


def test_abstract_members():
    class Bare(sw.SlicewiseFactor):
        pass

    bare = Bare()
    for probe in (lambda: bare.execute(1), lambda: bare.sub_factors, lambda: bare.shift):
        with pytest.raises(NotImplementedError):
            probe()
    assert bare.expr is bare and bare.dependencies == [bare]


def test_factories_store_kernel_and_parameters():
    r = sw.RANK(CLOSE, method="min", ascending=False)
    assert r._func is sw.rank and r._kwargs == {"method": "min", "ascending": False}
    assert repr(r) == repr(sw.RANK(CLOSE)) == "Slicewise(rank, Factor('close'))"
    assert sw.SCALE(CLOSE)._kwargs == {"to": 1} and type(sw.SCALE(CLOSE)._kwargs["to"]) is int
    assert sw.DEMEAN(CLOSE)._func is sw.demean and sw.DEMEAN(CLOSE)._kwargs == {}
    assert sw.CS_ZSCORE(CLOSE)._func is sw.zscore
    assert sw.QUANTILE(CLOSE)._kwargs == {"bins": 5, "ascending": True}
    assert sw.TOP(CLOSE)._func is sw.top and sw.TOP(CLOSE)._kwargs == {"threshold": 50, "pct": False}
    assert sw.BOTTOM(CLOSE, 10, True)._kwargs == {"threshold": 10, "pct": True}
    fill = sw.CS_FILLNA(CLOSE, "sws")
    assert fill._func is sw.fillna and fill._args == ("sws",) and fill._kwargs == {}
    reg = sw.CS_REGRESSION_RESIDUAL(CLOSE, OPEN, Factor("high"), add_const=False)
    assert isinstance(reg._func, functools.partial)
    assert reg._func.func is sw.regression and reg._func.keywords == {"add_const": False}
    assert reg.sub_factors == (CLOSE, OPEN, Factor("high"))
    assert "regression" in repr(reg) and "add_const=False" in repr(reg)
    orth = sw.SYMMETRIC_ORTH(CLOSE, OPEN, Factor("high"))
    assert orth._func is sw.symmetric_orth and orth.sub_factors == (CLOSE, OPEN, Factor("high"))


@pytest.mark.parametrize("build, error, message", [
    (lambda: sw.RANK(CLOSE, method="MIN"), ValueError,
     "invalid method value(MIN), valid: first, min, max, average, dense"),
    (lambda: sw.RANK(CLOSE, method=None), ValueError,
     "invalid method value(None), valid: first, min, max, average, dense"),
    (lambda: sw.RANK(CLOSE, ascending=1), ValueError,
     "invalid ascending value(1), should be True/False"),
    (lambda: sw.RANK(CLOSE, method="bad", ascending=1), ValueError,
     "invalid method value(bad), valid: first, min, max, average, dense"),
    (lambda: sw.SCALE(CLOSE, to=0), ValueError, "scale target should be greater than 0"),
    (lambda: sw.SCALE(CLOSE, to=-1), ValueError, "scale target should be greater than 0"),
    (lambda: sw.SCALE(CLOSE, to="x"), TypeError, None),
    (lambda: sw.QUANTILE(CLOSE, bins=0), ValueError, "bins should be greater than 0, got 0"),
    (lambda: sw.QUANTILE(CLOSE, bins=-3), ValueError, "bins should be greater than 0, got -3"),
    (lambda: sw.QUANTILE(CLOSE, bins=2.5), ValueError, "bins should be an integer, got 2.5"),
    (lambda: sw.QUANTILE(CLOSE, bins=5.0), ValueError, "bins should be an integer, got 5.0"),
    (lambda: sw.QUANTILE(CLOSE, bins="5"), TypeError, "bins should be an integer greater than 0, got '5' (str)"),
    (lambda: sw.QUANTILE(CLOSE, "a"), TypeError, "bins should be an integer greater than 0, got 'a' (str)"),
    (lambda: sw.QUANTILE(CLOSE, bins=None), TypeError,
     "bins should be an integer greater than 0, got None (NoneType)"),
    (lambda: sw.QUANTILE(CLOSE, bins=[5]), TypeError, "bins should be an integer greater than 0, got [5] (list)"),
    (lambda: sw.BOTTOM(CLOSE, threshold=-5), ValueError, "threshold should be at least 0, got -5"),
    (lambda: sw.TOP(CLOSE, threshold=float("nan")), ValueError, "threshold should be at least 0, got nan"),
    (lambda: sw.TOP(CLOSE, threshold="10"), ValueError, "threshold should be a number, got 10"),
    (lambda: sw.BOTTOM(CLOSE, threshold=None), ValueError,
     "threshold should be a number, got None"),
    (lambda: sw.CS_REGRESSION_RESIDUAL(CLOSE), ValueError,
     "CS_REGRESSION: at least one X required"),
    (lambda: sw.SYMMETRIC_ORTH(CLOSE), TypeError, None),
    (lambda: sw.CS_FILLNA(CLOSE, "CITICS"), AssertionError,
     "source should be one of 'sws', 'citics', 'citics_2019', 'jy', got 'CITICS'"),
    (lambda: sw.INDUSTRY_NEUTRALIZE(CLOSE, "bogus"), AssertionError,
     "source should be one of 'sws', 'citics', 'citics_2019', 'jy', got 'bogus'"),
    (lambda: sw.INDUSTRY_NEUTRALIZE(CLOSE, 5), AssertionError,
     "source should be one of 'sws', 'citics', 'citics_2019', 'jy', got 5"),
    (lambda: sw.INDUSTRY_NEUTRALIZE(CLOSE, source=None), AssertionError,
     "source should be one of 'sws', 'citics', 'citics_2019', 'jy', got None"),
])
def test_factory_checks(build, error, message):
    with pytest.raises(error) as err:
        build()
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("build", [
    lambda: sw.SCALE(CLOSE, to=0.5), lambda: sw.QUANTILE(CLOSE, bins=1),
    lambda: sw.TOP(CLOSE, threshold=150), lambda: sw.BOTTOM(CLOSE, threshold=100, pct=True),
    lambda: sw.TOP(CLOSE, threshold=2.5), lambda: sw.TOP(CLOSE, threshold=0),
    lambda: sw.BOTTOM(CLOSE, threshold=0, pct=True), lambda: sw.TOP(CLOSE, threshold=150, pct=True),
])
def test_factory_accepts(build):
    assert isinstance(build(), sw.UnarySlicewiseFactor)


def test_industry_neutralize_prints_a_notice(capsys):
    node = sw.INDUSTRY_NEUTRALIZE(CLOSE)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = citics_2019\n"
    assert node._func is sw.industry_neutralize and node._args == ("citics_2019",)
    assert repr(node) == "Slicewise(industry_neutralize, Factor('close'))"
    for source in ("sws", "citics", "jy"):
        sw.INDUSTRY_NEUTRALIZE(CLOSE, source)
    assert capsys.readouterr().out.count("\n") == 3
    for source, shown in (("CITICS", "CITICS"), ("bogus", "bogus"), (5, "5")):
        with pytest.raises(AssertionError, match="^source should be one of 'sws', 'citics', 'citics_2019', 'jy', "
                                                 "got "):
            sw.INDUSTRY_NEUTRALIZE(CLOSE, source=source)
        assert capsys.readouterr().out == ">>> industry nuetralize with source = {}\n".format(shown)
    sw.CS_FILLNA(CLOSE)
    assert capsys.readouterr().out == ""
