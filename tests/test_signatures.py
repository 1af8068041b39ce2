"""Interactive help: every public callable has a Python signature, entry points have docstrings."""
import importlib
import inspect
import pickle
import pkgutil
import pydoc
import re
import types

import pytest

import ostrel
import tessivo


def _modules():
    names = ["tessivo"] + [m.name for m in pkgutil.walk_packages(tessivo.__path__, "tessivo.")]
    return [importlib.import_module(n) for n in names]


def _public_callables():
    """(qualified name, object) for every public function, class and class method of every module."""
    out, seen = [], set()

    def add(name, obj):
        if id(obj) not in seen:
            seen.add(id(obj))
            out.append((name, obj))

    for mod in _modules():
        names = set(getattr(mod, "__all__", ())) | {n for n in vars(mod) if not n.startswith("_")}
        for n in sorted(names):
            obj = getattr(mod, n)
            if isinstance(obj, types.ModuleType) or not callable(obj):
                continue
            if not str(getattr(obj, "__module__", "")).startswith("tessivo"):
                continue  # re-exported third-party names
            add(f"{obj.__module__}.{n}", obj)
            if isinstance(obj, type):
                for an, av in vars(obj).items():
                    if an.startswith("_") or isinstance(av, property):
                        continue
                    if callable(getattr(obj, an)):
                        add(f"{obj.__module__}.{n}.{an}", getattr(obj, an))
    return out


CALLABLES = _public_callables()


def test_every_public_callable_has_a_signature_and_a_clean_help():
    names = {name for name, _ in CALLABLES}  # the walk reaches kernels, private modules, classes and methods
    assert {"tessivo.rolling.ma", "tessivo._dynavg.dynavg", "tessivo.analysis.evalcore.FactorEvalcore.append",
            "tessivo.engine_v2.runscope.ThreadingRunscope.get_mask_for"} <= names
    failures = []
    for name, obj in CALLABLES:
        try:
            sig = inspect.signature(obj)
        except (ValueError, TypeError) as e:
            failures.append(f"{name}: {e}")
            continue
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        if str(sig) != "()" and f"{obj.__name__}{sig}" not in text:  # help() leaves out an empty class signature
            failures.append(f"{name}: help() does not show {obj.__name__}{sig}")
        if "pybind11" in text:
            failures.append(f"{name}: help() names a pybind11 internal")
    assert failures == []


def _declared(obj):
    """The parameters the C++ binding declares, read from its own overload listing."""
    with pytest.raises(TypeError) as info:
        obj(__not_a_parameter__=1)
    # pybind11's refusal stays behind the interpreter's message as its context
    refusal = info.value.__context__ if info.value.__suppress_context__ else info.value
    m = re.search(r"1\. \((.*)\) -> ", str(refusal))
    if m is None:
        return None  # not bound by pybind11's argument parser
    if not m.group(1):
        return []
    params = []
    for part in re.split(r", (?=\*{0,2}\w+(?::|,|$))", m.group(1)):
        name, _, default = part.partition(" = ")
        name = name.split(":")[0]
        params.append(("*" * (len(name) - len(name.lstrip("*"))) or name, default or None))
    return params


def test_text_signatures_match_the_bound_parameters():
    checked = set()
    for name, obj in CALLABLES:
        target = obj.__init__ if isinstance(obj, type) and "__init__" in vars(obj) else obj
        if isinstance(obj, type) and target is obj:
            continue
        if any(p.kind is p.VAR_KEYWORD for p in inspect.signature(target).parameters.values()):
            continue  # the probe's keyword would be accepted
        declared = _declared(target)
        if declared is None:
            continue
        sig = inspect.signature(target)
        got = []
        for p in sig.parameters.values():
            star = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind)
            got.append((star or p.name, None if p.default is p.empty else repr(p.default)))
        assert got == declared, name
        checked.add(name)
    assert {"tessivo.rolling.MA", "tessivo.analysis.evalcore.ICAnalysis", "tessivo.slicewise.RANK",
            "tessivo.analysis.plot.ic_decay"} <= checked


@pytest.mark.parametrize("obj, expected", [
    (tessivo.MA, "(factor, window)"),
    (tessivo.RANK, "(factor, method='average', ascending=True)"),
    (tessivo.Factor, "(name)"),
    (tessivo.FIX, "(factor, order_book_id)"),
    ("tessivo.engine_v2:execute_factor",
     "(factor, order_book_ids, start_date, end_date, universe=None, runscope_class=None)"),
    ("tessivo.analysis:ICAnalysis", "(rank_ic=True, industry_classification=None, max_decay=None)"),
    ("tessivo.analysis.plot:ic_decay", "(decay, title='IC衰减率')"),
    ("tessivo.formlex:ALPHAS", "()"),
    ("tessivo.exception:InvalidArgument", "(*args)"),
])
def test_signature_texts(obj, expected):
    if isinstance(obj, str):
        mod, _, name = obj.partition(":")
        obj = getattr(importlib.import_module(mod), name)
    assert str(inspect.signature(obj)) == expected


def test_python_subclasses_report_their_own_constructor():
    from tessivo.rolling import RollingWindowFactor

    class Plain(RollingWindowFactor):
        pass

    class Own(RollingWindowFactor):
        def __init__(self, factor, n=3):
            super().__init__(None, n, factor)

    assert str(inspect.signature(Plain)) == "(func, window, factor)"
    assert str(inspect.signature(Own)) == "(factor, n=3)"
    assert Plain.__doc__ is None and RollingWindowFactor.__doc__.strip()


def test_rebound_functions_keep_identity_and_behaviour():
    from tessivo import rolling

    funcs = [rolling.MA, rolling.EMA, rolling.ma, rolling.ema, tessivo.RANK]
    assert len({hash(f) for f in funcs}) == len(funcs)
    assert all((f == g) is (f is g) for f in funcs for g in funcs)
    assert rolling.SMA is rolling.MA and rolling.MA.__self__ is rolling
    assert pickle.loads(pickle.dumps(rolling.ma)) is rolling.ma
    assert rolling.MA(tessivo.Factor("close"), 5).shift == 4
    with pytest.raises(TypeError):
        rolling.MA(tessivo.Factor("close"))
    # pinned docstrings stay exactly as written: the signature header is not part of __doc__
    assert rolling.MA.__doc__.startswith("\n    简单移动平均\n")


ENTRY_POINTS = [
    "tessivo.engine_v2:execute_factor", "tessivo.analysis:factor_analysis", "tessivo.notebook:factor_analysis",
    "tessivo.notebook:execute_factor", "tessivo.analysis:FactorEvalcore", "tessivo.analysis:Winzorization",
    "tessivo.analysis:Normalization", "tessivo.analysis:Neutralization", "tessivo.analysis:ICAnalysis",
    "tessivo.analysis:QuantileReturnAnalysis", "tessivo.analysis:FactorReturnAnalysis",
    "tessivo.analysis.evalrun:FactorEvalsheet", "tessivo.analysis.evalsheet:ICEvalsheet",
    "tessivo.analysis.evalsheet:QuantileReturnEvalsheet", "tessivo.analysis.evalsheet:FactorReturnEvalsheet",
]


@pytest.mark.parametrize("path", ENTRY_POINTS)
def test_entry_points_have_docstrings(path):
    mod, _, name = path.partition(":")
    obj = getattr(importlib.import_module(mod), name)
    assert (obj.__doc__ or "").strip(), path
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert f"{name}(" in text


def test_market_client_entry_points_have_docstrings():
    for obj in (ostrel.init, ostrel.save):
        assert obj.__doc__.strip()
        inspect.signature(obj)
