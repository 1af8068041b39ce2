"""The indicator module: its namespace, records, function objects and the trees the indicators build."""
import collections
import inspect
import subprocess
import sys

import numpy as np
import pytest

import tessivo.func as func
import tessivo.indicators as I
import tessivo.leaf as leaf
import tessivo.rolling as rolling
from tessivo.func import ABS, DYNAVG, EMA_CN, EQUAL, IF, MAX, REF, SMA_CN
from tessivo.interface import AbstractFactor
from tessivo.leaf import Factor
from tessivo.rolling import AVEDEV, COUNT, HHV, LLV, MA, SLOPE, STD, SUM

EXPORTS = ["KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX", "BBIBOLL",
           "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC", "CCI", "ROC", "MFI",
           "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR"]

# module-level name, type name, fields, indicator
RECORDS = [
    ("KDJResult", "KDJResult", ("K", "D", "J"), "KDJ"),
    ("DMIResult", "DMIResult", ("DI1", "DI2", "ADX", "ADXR"), "DMI"),
    ("MACDResult", "MACDResult", ("DIFF", "DEA", "HIST"), "MACD"),
    ("BOLLResult", "BOLLResult", ("UPPER", "MID", "LOWER"), "BOLL"),
    ("BIASResult", "BIASResult", ("BIAS1", "BIAS2", "BIAS3"), "BIAS"),
    ("ASIResult", "ASIResult", ("ASI", "ASIT"), "ASI"),
    ("VRResult", "VRResult", ("VR", "MAVR"), "VR"),
    ("ARBRResult", "ARBRResult", ("AR", "BR"), "ARBR"),
    ("DPOResult", "DPOResult", ("DPO", "MADPO"), "DPO"),
    ("TRIXResult", "TRIXResult", ("TRIX", "MATRIX"), "TRIX"),
    ("BBIBOLLResult", "BBIBOLLResult", ("BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"), "BBIBOLL"),
    ("LWRResult", "LWRResult", ("LWR1", "LWR2"), "LWR"),
    ("FSLResult", "FSLResult", ("SWL", "SWS"), "FSL"),
    ("ADTMResult", "ADTMResult", ("ADTM", "MAADTM"), "ADTM"),
    ("ATRResult", "ATRResult", ("TR", "ATR"), "ATR"),
    ("DKXResult", "DKXResult", ("DKX", "MADKX"), "DKX"),
    ("TAPIResult", "TAPIResult", ("TAPI", "MATAPI"), "TAPI"),
    ("MTMResult", "MTAResult", ("MTM", "MAMTM"), "MTM"),
    ("SKDResult", "SKDResult", ("SDK_K", "SKD_D"), "SKD"),
    ("UDLResult", "UDLResult", ("UDL", "MAUDL"), "UDL"),
    ("CRResult", "CRResult", ("CR", "MACR1", "MACR2", "MACR3", "MACR4"), "CR"),
    ("MASSResult", "MASSResult", ("MASS", "MAMASS"), "MASS"),
    ("PSYResult", "PSYResult", ("PSY", "MAPSY"), "PSY"),
    ("CYRResult", "CYRResult", ("CYR", "MACYR"), "CYR"),
]


def framed(text):
    return "\n    " + text + "\n    "


# name: (documentation string, parameters with defaults)
SIGNATURES = {
    "KDJ": ("随机波动指标", dict(N=9, M1=3, M2=3)),
    "DMI": (framed("DMI 趋向指标"), dict(M1=14, M2=6)),
    "MACD": (framed("MACD 指数平滑移动平均线"), dict(SHORT=12, LONG=26, M=9)),
    "RSI": (framed("RSI 相对强弱指标"), dict(N=6)),
    "BOLL": (framed("BOLL 布林带"), dict(N=20, P=2)),
    "WR": (framed("W&R 威廉指标"), dict(N=10)),
    "BIAS": (framed("BIAS 乖离率"), dict(L1=5, L4=3, L5=10)),
    "ASI": (framed("ASI 震动升降指标"), dict(M1=26, M2=10)),
    "VR": (framed("VR容量比率"), dict(M1=26, M=6)),
    "ARBR": (framed("ARBR人气意愿指标"), dict(M1=26)),
    "DPO": ("区间震荡线", dict(M1=20, M2=10, M3=6)),
    "TRIX": ("三重指数平均移动平均", dict(M1=12, M2=20)),
    "BBIBOLL": ("多空指标", dict(M1=3, M2=6, M3=12, M4=24, M=6, N=11)),
    "MCST": ("市场成本", dict()),
    "OBOS": ("超买超卖指标", dict(N=10)),
    "LWR": ("LWR威廉指标", dict(N=9, M1=3, M2=3)),
    "ACCER": ("幅度涨速", dict(N=8)),
    "CYF": ("市场能量 CYF", dict(N=21)),
    "FSL": ("分水岭", dict()),
    "ADTM": ("动态买卖气指标 ADTM", dict(N=23, M=8)),
    "ATR": ("真实波幅 ATR", dict(N=23, M=9)),
    "DKX": ("多空线", dict(M=10)),
    "TAPI": ("加权指数成交值", dict(M=6)),
    "OSC": ("变动速率线", dict(N=10)),
    "CCI": ("商品路径指标", dict(N=14)),
    "ROC": ("变形率指标", dict(N=12)),
    "MFI": ("资金流量指标", dict(N=14)),
    "MARSI": ("相对强弱平均线", dict(N=6)),
    "MTM": ("动量线", dict(N=14, M=6)),
    "SKD": ("慢速随机指标", dict(N=9, M=3)),
    "UDL": ("引力线", dict(N1=3, N2=5, N3=10, N4=20, M=6)),
    "CR": ("CR指标", dict(N=26, M1=10, M2=20, M3=40, M4=62)),
    "MASS": ("梅斯线", dict(N1=9, N2=25, M=6)),
    "PSY": ("心理线", dict(M=12, N=9)),
    "PCNT": ("幅度比", dict()),
    "CYR": ("市场强弱", dict(N=13, M=5)),
}


def lines(result):
    return tuple(result) if isinstance(result, tuple) else (result,)


# --- module namespace ------------------------------------------------------------------------


def test_star_import_binds_exactly_the_indicators():
    ns = {}
    exec("from tessivo.indicators import *", ns)
    ns.pop("__builtins__")
    assert sorted(ns) == sorted(EXPORTS)
    assert I.__all__ == EXPORTS
    assert I.__all__.index("MARSI") == 27 and I.__all__.index("MTM") == 28
    assert all(callable(f) for f in ns.values())


@pytest.mark.parametrize("name,field", [("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"),
                                        ("VOL", "volume"), ("TURNOVER", "total_turnover"),
                                        ("CAPITAL", "capital")])
def test_leaf_constants_are_the_interned_field_leaves(name, field):
    node = getattr(I, name)
    assert node is Factor(field)
    assert node.name == field and node.shift == 0


def test_namespace_holds_the_operator_modules_own_objects():
    assert I.namedtuple is collections.namedtuple and I.Factor is leaf.Factor
    for name in rolling.__all__:
        assert getattr(I, name) is getattr(rolling, name), name
    for name in func.__all__:
        assert getattr(I, name) is getattr(func, name), name
    assert I.MA is rolling.MA and I.EMA_CN is func.EMA_CN and I.AVEDEV is rolling.AVEDEV and I.ABS is abs


def test_load_order_of_the_namespace():
    """Imports, export list, leaves, then each record type just before the indicator returning it."""
    names = [n for n in vars(I) if not n.startswith("__") or n == "__all__"]
    operators = list(rolling.__all__) + list(func.__all__)
    assert names[:2] == ["namedtuple", "Factor"]
    assert names[2:2 + len(operators)] == operators
    rest = names[2 + len(operators):]
    assert rest[:8] == ["__all__", "CLOSE", "OPEN", "HIGH", "LOW", "VOL", "TURNOVER", "CAPITAL"]
    definitions = rest[8:]
    order = EXPORTS.copy()
    order.remove("MTM")
    order.insert(order.index("MARSI"), "MTM")
    assert [n for n in definitions if n in EXPORTS] == order
    for record, _, _, indicator in RECORDS:
        assert definitions.index(record) + 1 == definitions.index(indicator), record
    assert len(definitions) == 36 + 24


@pytest.mark.parametrize("record,type_name,fields,indicator", RECORDS, ids=[r[0] for r in RECORDS])
def test_result_records(record, type_name, fields, indicator):
    cls = getattr(I, record)
    assert issubclass(cls, tuple) and cls.__name__ == type_name and cls._fields == fields
    result = getattr(I, indicator)()
    assert type(result) is cls
    assert all(isinstance(f, AbstractFactor) for f in result)
    # named-tuple behaviour: by keyword, by position, unpacking, printed form
    built = cls(**{f: i for i, f in enumerate(fields)})
    assert built == cls(*range(len(fields))) == tuple(range(len(fields)))
    assert repr(built).startswith(type_name + "(")
    *_, last = result
    assert last is getattr(result, fields[-1])


def test_record_quirks_users_see():
    result = I.MTM()
    assert type(result).__name__ == "MTAResult" and repr(result).startswith("MTAResult(")
    mtm, mamtm = result
    assert mamtm._factor is mtm
    skd = I.SKD()
    assert skd.SDK_K is skd[0] and skd.SKD_D is skd[1] and not hasattr(skd, "SKD_K")
    assert I.CRResult._fields[-1] == "MACR4" and len(I.CRResult._fields) == 5
    k, d, j = I.KDJ()
    assert (k.shift, d.shift, j.shift) == (8, 8, 8)


# --- the indicator function objects ------------------------------------------------------------


@pytest.mark.parametrize("name", EXPORTS)
def test_function_objects(name):
    doc, params = SIGNATURES[name]
    f = getattr(I, name)
    assert f.__name__ == name and f.__doc__ == doc
    assert f.__defaults__ == (tuple(params.values()) or None)
    sig = inspect.signature(f)
    assert [(p.name, p.default, p.kind) for p in sig.parameters.values()] == [
        (k, v, inspect.Parameter.POSITIONAL_OR_KEYWORD) for k, v in params.items()]
    # positional, keyword and default binding build the same tree
    if params:
        by_position = lines(f(*params.values()))
        by_keyword = lines(f(**params))
        by_default = lines(f())
        for a, b, c in zip(by_position, by_keyword, by_default):
            assert canon(a.expr) == canon(b.expr) == canon(c.expr)


@pytest.mark.parametrize("call,message", [
    (lambda: I.KDJ(1, 2, 3, 4), "KDJ() takes at most 3 positional arguments (4 given)"),
    (lambda: I.OBOS(10, 5), "OBOS() takes at most 1 positional argument (2 given)"),
    (lambda: I.VR(10, 5, 3), "VR() takes at most 2 positional arguments (3 given)"),
    (lambda: I.DMI(N=3), "DMI() got an unexpected keyword argument 'N'"),
    (lambda: I.MACD(12, SHORT=5), "MACD() got multiple values for keyword argument 'SHORT'"),
    (lambda: I.BOLL(**{1: 2}), "BOLL() keywords must be strings"),
    (lambda: I.FSL(1), "FSL() takes no arguments (1 given)"),
    (lambda: I.MCST(1), "MCST() takes no arguments (1 given)"),
    (lambda: I.PCNT(1, 2), "PCNT() takes no arguments (2 given)"),
    (lambda: I.FSL(N=1), "FSL() takes no keyword arguments"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_calls_build_new_nodes_over_the_shared_leaves():
    a, b = I.RSI(), I.RSI()
    assert a is not b and canon(a.expr) == canon(b.expr)
    assert all(x is y for x, y in zip(a.dependencies, b.dependencies))
    assert all(x is I.CLOSE for x in a.dependencies)
    assert [d.name for d in I.MCST().dependencies] == ["total_turnover", "volume", "volume", "capital"]


def test_names_are_looked_up_when_an_indicator_runs(monkeypatch):
    seen = []

    def fake_ma(factor, window):
        seen.append(window)
        return MA(factor, window)

    monkeypatch.setattr(I, "MA", fake_ma)
    monkeypatch.setattr(I, "CLOSE", Factor("open"))
    result = I.OSC(7)
    assert seen == [7]
    assert {d.name for d in result.dependencies} == {"open"}
    monkeypatch.delattr(I, "MA")
    with pytest.raises(NameError, match="name 'MA' is not defined"):
        I.OSC()


def test_building_needs_no_market_data():
    code = (
        "import ostrel, tessivo.indicators as I\n"
        "for name in I.__all__: getattr(I, name)()\n"
        "try:\n    ostrel.get_trading_dates('2021-01-01', '2021-02-01')\n"
        "except ostrel.NotInitializedError:\n    print('uninitialised')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)}, check=True)
    assert out.stdout.strip() == "uninitialised"


# --- the trees ---------------------------------------------------------------------------------


def canon(expr):
    """Comparable form of an evaluable form: functions by name, leaves by field, constants as floats."""
    if isinstance(expr, tuple) and len(expr) == 2 and callable(expr[0]):
        return (expr[0].__name__, tuple(canon(a) for a in expr[1]))
    if isinstance(expr, leaf._Factor):
        return ("leaf", expr.name)
    if isinstance(expr, np.ndarray):
        return ("array", tuple(expr.tolist()))
    if isinstance(expr, bool) or not isinstance(expr, (int, float)):
        raise AssertionError(f"unexpected evaluable form {expr!r}")
    return (type(expr).__name__, expr)


C, O, H, L = Factor("close"), Factor("open"), Factor("high"), Factor("low")
V, T, K = Factor("volume"), Factor("total_turnover"), Factor("capital")


# The definitions, written out from their formulas with the operators themselves.
def kdj(N=9, M1=3, M2=3):
    rsv = (C - LLV(L, N)) / (HHV(H, N) - LLV(L, N)) * 100
    k = EMA_CN(rsv, M1 * 2 - 1)
    d = EMA_CN(k, M2 * 2 - 1)
    return k, d, k * 3 - d * 2


def dmi(M1=14, M2=6):
    tr = SUM(MAX(MAX(H - L, ABS(H - REF(C, 1))), ABS(L - REF(C, 1))), M1)
    hd, ld = H - REF(H, 1), REF(L, 1) - L
    dmp = SUM(IF((hd > 0) & (hd > ld), hd, 0), M1)
    dmm = SUM(IF((ld > 0) & (ld > hd), ld, 0), M1)
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = MA(ABS(di2 - di1) / (di1 + di2) * 100, M2)
    return di1, di2, adx, (adx + REF(adx, M2)) / 2


def macd(SHORT=12, LONG=26, M=9):
    diff = EMA_CN(C, SHORT) - EMA_CN(C, LONG)
    dea = EMA_CN(diff, M)
    return diff, dea, (diff - dea) * 2


def rsi(N=6):
    lc = REF(C, 1)
    return MA(MAX(C - lc, 0), N) / MA(ABS(C - lc), N) * 100


def boll(N=20, P=2):
    mid = MA(C, N)
    return mid + STD(C, N) * P, mid, mid - STD(C, N) * P


def wr(N=10):
    return (HHV(H, N) - C) / (HHV(H, N) - LLV(L, N)) * 100


def bias(L1=5, L4=3, L5=10):
    return tuple((C - MA(C, n)) / MA(C, n) * 100 for n in (L1, L4, L5))


def asi(M1=26, M2=10):
    lc = REF(C, 1)
    aa, bb, cc, dd = ABS(H - lc), ABS(L - lc), ABS(H - REF(L, 1)), ABS(lc - REF(O, 1))
    inner = IF((bb > cc) & (bb > aa), bb + aa / 2 + dd / 4, cc + dd / 4)
    r = IF((aa > bb) & (aa > cc), aa + bb / 2 + dd / 4, inner)
    x = C - lc + (C - O) / 2 + lc - REF(O, 1)
    s = SUM(x * 16 / r * MAX(aa, bb), M1)
    return s, MA(s, M2)


def vr(M1=26, M=6):
    lc = REF(C, 1)
    v = SUM(IF(C > lc, V, 0), M1) / SUM(IF(C <= lc, V, 0), M1) * 100
    return v, MA(v, M)


def arbr(M1=26):
    return (SUM(H - O, M1) / SUM(O - L, M1) * 100,
            SUM(MAX(0, H - REF(C, 1)), M1) / SUM(MAX(0, REF(C, 1) - L), M1) * 100)


def dpo(M1=20, M2=10, M3=6):
    d = C - REF(MA(C, M1), M2)
    return d, MA(d, M3)


def trix(M1=12, M2=20):
    tr = EMA_CN(EMA_CN(EMA_CN(C, M1), M1), M1)
    t = (tr - REF(tr, 1)) / REF(tr, 1) * 100
    return t, MA(t, M2)


def bbiboll(M1=3, M2=6, M3=12, M4=24, M=6, N=11):
    b = (MA(C, M1) + MA(C, M2) + MA(C, M3) + MA(C, M4)) / 4
    return b, b + M * STD(b, N), b - M * STD(b, N)


def mcst():
    return DYNAVG(T / V, 100 * V / K)


def obos(N=10):
    return SUM(IF(C > REF(C, 1), 1, -1), N)


def lwr(N=9, M1=3, M2=3):
    rsv = (HHV(H, N) - C) / (HHV(H, N) - LLV(L, N)) * 100
    l1 = SMA_CN(rsv, M1, 1)
    return l1, SMA_CN(l1, M2, 1)


def accer(N=8):
    return SLOPE(C, N) / C


def cyf(N=21):
    return 100 - 100 / (1 + EMA_CN(V / K, N))


def fsl():
    return ((EMA_CN(C, 5) * 7) + (EMA_CN(C, 10) * 3)) / 10, DYNAVG(EMA_CN(C, 12), MAX(1, 100 * (SUM(V, 5) / (3 * K))))


def adtm(N=23, M=8):
    dtm = IF(O <= REF(O, 1), 0, MAX(H - O, O - REF(O, 1)))
    dbm = IF(O >= REF(O, 1), 0, MAX(O - L, O - REF(O, 1)))
    stm, sbm = SUM(dtm, N), SUM(dbm, N)
    a = IF(stm > sbm, (stm - sbm) / stm, IF(EQUAL(stm, sbm), 0, (stm - sbm) / sbm))
    return a, MA(a, M)


def atr(N=23, M=9):
    tr = SUM(MAX(MAX(H - L, ABS(H - REF(C, 1))), ABS(L - REF(C, 1))), M)
    return tr, MA(tr, N)


def dkx(M=10):
    mid = ((((3 * C) + L) + O) + H) / 6
    d = (((((((((((((((((((((20 * mid) + (19 * REF(mid, 1))) + (18 * REF(mid, 2))) + (17 * REF(mid, 3)))
                         + (16 * REF(mid, 4))) + (15 * REF(mid, 5))) + (14 * REF(mid, 6))) + (13 * REF(mid, 7)))
                     + (12 * REF(mid, 8))) + (11 * REF(mid, 9))) + (10 * REF(mid, 10))) + (9 * REF(mid, 11)))
                 + (8 * REF(mid, 12))) + (7 * REF(mid, 13))) + (6 * REF(mid, 14))) + (5 * REF(mid, 15)))
             + (4 * REF(mid, 16))) + (3 * REF(mid, 17))) + (2 * REF(mid, 18))) + REF(mid, 20)) / 210)
    return d, MA(d, M)


def tapi(M=6):
    t = T / C
    return t, MA(t, M)


def osc(N=10):
    return 100 * (C - MA(C, N))


def cci(N=14):
    typ = ((H + L) + C) / 3
    return (typ - MA(typ, N)) / (0.015 * AVEDEV(typ, N))


def roc(N=12):
    return (100 * (C - REF(C, N))) / REF(C, N)


def mfi(N=14):
    typ = ((H + L) + C) / 3
    v1 = SUM(IF(typ > REF(typ, 1), typ * V, 0), N) / SUM(IF(typ < REF(typ, 1), typ * V, 0), N)
    return 100 - (100 / (1 + v1))


def mtm(N=14, M=6):
    m = C - REF(C, N)
    return m, MA(m, M)


def marsi(N=6):
    lc = REF(C, 1)
    r = (SMA_CN(MAX(C - lc, 0), N, 1) / SMA_CN(ABS(C - lc), N, 1)) * 100
    return MA(r, N)


def skd(N=9, M=3):
    lowv, highv = LLV(L, N), HHV(H, N)
    k = EMA_CN(EMA_CN(((C - lowv) / (highv - lowv)) * 100, M), M)
    return k, MA(k, M)


def udl(N1=3, N2=5, N3=10, N4=20, M=6):
    u = (((MA(C, N1) + MA(C, N2)) + MA(C, N3)) + MA(C, N4)) / 4
    return u, MA(u, M)


def cr(N=26, M1=10, M2=20, M3=40, M4=62):
    mid = REF(H + L, 1) / 2
    c = (SUM(MAX(0, H - mid), N) / SUM(MAX(0, mid - L), N)) * 100
    return (c,) + tuple(REF(MA(c, m), 1 + int(m / 2.5)) for m in (M1, M2, M3, M4))


def mass(N1=9, N2=25, M=6):
    m = SUM(MA(H - L, N1) / MA(MA(H - L, N1), N1), N2)
    return m, MA(m, M)


def psy(M=12, N=9):
    p = (COUNT(C > REF(C, 1), N) / N) * 100
    return p, MA(p, M)


def pcnt():
    return ((C - REF(C, 1)) / C) * 100


def cyr(N=13, M=5):
    dive = (0.01 * EMA_CN(T, N)) / EMA_CN(V, N)
    c = ((dive / REF(dive, 1)) - 1) * 100
    return c, MA(c, M)


DEFINITIONS = {
    "KDJ": kdj, "DMI": dmi, "MACD": macd, "RSI": rsi, "BOLL": boll, "WR": wr, "BIAS": bias, "ASI": asi, "VR": vr,
    "ARBR": arbr, "DPO": dpo, "TRIX": trix, "BBIBOLL": bbiboll, "MCST": mcst, "OBOS": obos, "LWR": lwr,
    "ACCER": accer, "CYF": cyf, "FSL": fsl, "ADTM": adtm, "ATR": atr, "DKX": dkx, "TAPI": tapi, "OSC": osc,
    "CCI": cci, "ROC": roc, "MFI": mfi, "MARSI": marsi, "MTM": mtm, "SKD": skd, "UDL": udl, "CR": cr,
    "MASS": mass, "PSY": psy, "PCNT": pcnt, "CYR": cyr,
}

# Look-back of every line at the default windows.
SHIFTS = {
    "KDJ": (8, 8, 8), "DMI": (14, 14, 19, 25), "MACD": (0, 0, 0), "RSI": (6,), "BOLL": (19, 19, 19), "WR": (9,),
    "BIAS": (4, 2, 9), "ASI": (26, 35), "VR": (26, 31), "ARBR": (25, 26), "DPO": (29, 34), "TRIX": (1, 20),
    "BBIBOLL": (23, 33, 33), "MCST": (0,), "OBOS": (10,), "LWR": (8, 8), "ACCER": (7,), "CYF": (0,),
    "FSL": (0, 4), "ADTM": (23, 30), "ATR": (9, 31), "DKX": (20, 29), "TAPI": (0, 5), "OSC": (9,), "CCI": (13,),
    "ROC": (12,), "MFI": (14,), "MARSI": (6,), "MTM": (14, 19), "SKD": (8, 10), "UDL": (19, 24),
    "CR": (26, 40, 54, 82, 112), "MASS": (40, 45), "PSY": (9, 20), "PCNT": (1,), "CYR": (1, 5),
}

NON_DEFAULT = {
    "KDJ": (5, 2, 4), "DMI": (7, 3), "MACD": (5, 9, 4), "RSI": (3,), "BOLL": (8, 0.5), "WR": (4,), "BIAS": (2, 7, 4),
    "ASI": (6, 4), "VR": (7, 2), "ARBR": (5,), "DPO": (5, 3, 2), "TRIX": (4, 3), "BBIBOLL": (9, 2, 5, 3, 1, 4),
    "OBOS": (4,), "LWR": (4, 2, 5), "ACCER": (3,), "CYF": (5,), "ADTM": (4, 3), "ATR": (4, 6), "DKX": (3,),
    "TAPI": (2,), "OSC": (3,), "CCI": (5,), "ROC": (3,), "MFI": (4,), "MARSI": (3,), "MTM": (3, 2), "SKD": (4, 6),
    "UDL": (2, 9, 4, 6, 3), "CR": (5, 2, 5, 7, 13), "MASS": (3, 4, 2), "PSY": (3, 5), "CYR": (4, 3),
}


@pytest.mark.parametrize("name", EXPORTS)
def test_trees_follow_their_definitions(name):
    calls = [()] + ([NON_DEFAULT[name]] if name in NON_DEFAULT else [])
    for args in calls:
        built = lines(getattr(I, name)(*args))
        expected = lines(DEFINITIONS[name](*args))
        assert len(built) == len(expected)
        for i, (b, e) in enumerate(zip(built, expected)):
            assert canon(b.expr) == canon(e.expr), (name, args, i)
            assert b.shift == e.shift, (name, args, i)
            assert [d.name for d in b.dependencies] == [d.name for d in e.dependencies], (name, args, i)
    assert tuple(f.shift for f in lines(getattr(I, name)())) == SHIFTS[name]


@pytest.mark.parametrize("factor,text", [
    (lambda: I.WR(), "multiply(divide(subtract(ts_max(Factor('high'), 10), Factor('close')), "
                     "subtract(ts_max(Factor('high'), 10), ts_min(Factor('low'), 10))), 100)"),
    (lambda: I.OSC(), "multiply(subtract(Factor('close'), ma(Factor('close'), 10)), 100)"),
    (lambda: I.PCNT(), "multiply(divide(subtract(Factor('close'), REF(Factor('close'), 1)), Factor('close')), 100)"),
    (lambda: I.ROC(3), "divide(multiply(subtract(Factor('close'), REF(Factor('close'), 3)), 100), "
                       "REF(Factor('close'), 3))"),
    (lambda: I.MTM().MAMTM, "ma(subtract(Factor('close'), REF(Factor('close'), 14)), 6)"),
    (lambda: I.TAPI().TAPI, "divide(Factor('total_turnover'), Factor('close'))"),
    (lambda: I.CCI(), "divide(subtract(divide(add(add(Factor('high'), Factor('low')), Factor('close')), 3), "
                      "ma(divide(add(add(Factor('high'), Factor('low')), Factor('close')), 3), 14)), "
                      "multiply(avedev(divide(add(add(Factor('high'), Factor('low')), Factor('close')), 3), 14), "
                      "0.015))"),
    (lambda: I.PSY(N=20).PSY, "multiply(divide(count(greater(Factor('close'), REF(Factor('close'), 1)), 20), 20), 100)"),
])
def test_printed_trees_keep_the_literals(factor, text):
    """Numbers reach the nodes as written: integers as integers, the number left of a product on the right."""
    assert repr(factor()) == text


def test_named_lines_are_shared_nodes():
    """A named line used again later is the very node, not a rebuilt copy."""
    pairs = [(I.VR(), "VR", "MAVR"), (I.ASI(), "ASI", "ASIT"), (I.TRIX(), "TRIX", "MATRIX"),
             (I.DPO(), "DPO", "MADPO"), (I.ATR(), "TR", "ATR"), (I.ADTM(), "ADTM", "MAADTM"),
             (I.DKX(), "DKX", "MADKX"), (I.TAPI(), "TAPI", "MATAPI"), (I.SKD(), "SDK_K", "SKD_D"),
             (I.UDL(), "UDL", "MAUDL"), (I.MASS(), "MASS", "MAMASS"), (I.PSY(), "PSY", "MAPSY"),
             (I.CYR(), "CYR", "MACYR"), (I.MTM(), "MTM", "MAMTM")]
    for result, line, average in pairs:
        assert getattr(result, average)._factor is getattr(result, line), average
    result = I.CR()
    for name in ("MACR1", "MACR2", "MACR3", "MACR4"):
        assert getattr(result, name)._factor._factor is result.CR


@pytest.mark.parametrize("kwargs,lags", [
    (dict(), (5, 9, 17, 25)),
    (dict(M1=2, M2=5, M3=1, M4=3), (1, 3, 1, 2)),
])
def test_cr_lags_its_averages_by_two_fifths_of_their_windows(kwargs, lags):
    result = I.CR(**kwargs)
    assert tuple(getattr(result, f"MACR{i}")._n for i in range(1, 5)) == lags


def test_window_edge_choices():
    # one-day windows: no look-back, so no warm-up, although KDJ smooths
    assert [f.shift for f in I.KDJ(N=1)] == [0, 0, 0]
    # a zero lag hands the moving average back unchanged
    d = I.DPO(M2=0)
    assert d.DPO.shift == 19 and canon(d.DPO.expr) == canon((C - MA(C, 20)).expr)
    # PSY: the first parameter is the averaging window, the second the counting window
    assert I.PSY(20).PSY.shift == 9 and I.PSY(20).MAPSY.shift == 28
    assert I.PSY(N=20).PSY.shift == 20
    # ATR: the first parameter is the average, the second the true-range sum
    assert I.ATR(10).TR.shift == 9 and I.ATR(10).ATR.shift == 18
    # BBIBOLL: the largest of the four windows sets the look-back, in any order
    assert I.BBIBOLL(30, 2, 3, 4).BBIBOLL.shift == 29


def test_band_multiplier_may_be_a_factor():
    width = REF(Factor("volume"), 30) / 1e6
    upper, mid, lower = I.BOLL(P=width)
    assert (upper.shift, mid.shift, lower.shift) == (30, 19, 30)
    assert canon(upper.expr) == canon((MA(C, 20) + STD(C, 20) * width).expr)


# Parameters that are not windows: lags may be 0, smoothing lengths and multipliers may be
# factors (a value per day), multipliers need not be integers.
LAGS = {("DPO", "M2")}
SMOOTHING = {("KDJ", "M1"), ("KDJ", "M2"), ("MACD", "SHORT"), ("MACD", "LONG"), ("MACD", "M"), ("TRIX", "M1"),
             ("LWR", "M1"), ("LWR", "M2"), ("CYF", "N"), ("CYR", "N")}
MULTIPLIERS = {("BOLL", "P"), ("BBIBOLL", "M")}
PARAMETERS = [(name, p) for name in EXPORTS for p in inspect.signature(getattr(I, name)).parameters]
TOO_LARGE = "of at most 9223372036854775807"


@pytest.mark.parametrize("name,param", PARAMETERS, ids=["-".join(p) for p in PARAMETERS])
def test_bad_parameters_are_refused_when_built(name, param):
    """Every parameter is checked by the indicator itself, naming it and the value given."""
    f = getattr(I, name)
    if (name, param) in MULTIPLIERS:
        what, bad = "a positive number or a factor", [0, -2, 0.0, float("nan"), float("inf"), "wide", None, True]
        good = [2.5, np.float32(1.5), np.int64(3), Factor("volume") / 1e6]
    elif (name, param) in LAGS:
        what, bad = "an integer of at least 0", [-1, 1.5, "3", None, True, np.True_, np.float64(2.0)]
        good = [0, np.uint8(3)]
    else:
        what, bad = "a positive integer", [0, -1, 2.5, "3", None, True, np.True_, np.float64(2.0)]
        good = [1, np.int32(4)] + ([Factor("volume") / 1e9 + 2] if (name, param) in SMOOTHING else [])
    for value in bad:
        with pytest.raises(ValueError) as info:
            f(**{param: value})
        assert str(info.value) == f"{name}: {param} must be {what}, got {value!r}"
    if (name, param) not in MULTIPLIERS:
        with pytest.raises(ValueError) as info:
            f(**{param: 2 ** 64})
        assert str(info.value) == f"{name}: {param} must be {what} {TOO_LARGE}, got {2 ** 64}"
    for value in good:
        f(**{param: value})

