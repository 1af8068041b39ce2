import numpy as np
import pandas as pd
import pytest

import tessivo as T
from tessivo.engine_v2 import execute_factor
from tessivo.exception import TessivoUserException
from tessivo.func import RefFactor
from tessivo.interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    ConstantFactor,
    LeafFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
)
from tessivo.leaf import Factor
from tessivo.utils import FixShift

close, open_ = Factor("close"), Factor("open")


class Deep(AbstractFactor):
    """A Python node with its own look-back, to exercise alignment."""

    def __init__(self, shift):
        self._s = shift

    @property
    def expr(self):
        return (np.negative, (close.expr,))

    @property
    def dependencies(self):
        return [close]

    @property
    def shift(self):
        return self._s


f = close
# expression, node class, numpy function, operands as stored (before alignment)
OPERATOR_ROWS = [
    (lambda: abs(f), UnaryCombinedFactor, np.absolute, (f,)),
    (lambda: f + 2, BinaryCombinedFactor, np.add, (f, 2.0)),
    (lambda: 2 + f, BinaryCombinedFactor, np.add, (f, 2.0)),
    (lambda: f - 2, BinaryCombinedFactor, np.subtract, (f, 2.0)),
    (lambda: 1 - f, BinaryCombinedFactor, np.subtract, (1.0, f)),
    (lambda: f * 2, BinaryCombinedFactor, np.multiply, (f, 2.0)),
    (lambda: 2 * f, BinaryCombinedFactor, np.multiply, (f, 2.0)),
    (lambda: f / 2, BinaryCombinedFactor, np.true_divide, (f, 2.0)),
    (lambda: 2 / f, BinaryCombinedFactor, np.true_divide, (2.0, f)),
    (lambda: f // 2, BinaryCombinedFactor, np.floor_divide, (f, 2.0)),
    (lambda: 2 // f, BinaryCombinedFactor, np.floor_divide, (2.0, f)),
    (lambda: f % 2, BinaryCombinedFactor, np.mod, (f, 2.0)),
    (lambda: 2 % f, BinaryCombinedFactor, np.mod, (2.0, f)),
    (lambda: f ** 2, BinaryCombinedFactor, np.power, (f, 2.0)),
    (lambda: 2 ** f, BinaryCombinedFactor, np.power, (2.0, f)),
    (lambda: -f, UnaryCombinedFactor, np.negative, (f,)),
    (lambda: f < 1, BinaryCombinedFactor, np.less, (f, 1.0)),
    (lambda: f <= 1, BinaryCombinedFactor, np.less_equal, (f, 1.0)),
    (lambda: f > 1, BinaryCombinedFactor, np.greater, (f, 1.0)),
    (lambda: f >= 1, BinaryCombinedFactor, np.greater_equal, (f, 1.0)),
    (lambda: 1 < f, BinaryCombinedFactor, np.greater, (f, 1.0)),
    (lambda: 1 >= f, BinaryCombinedFactor, np.less_equal, (f, 1.0)),
    (lambda: f != 1, BinaryCombinedFactor, np.not_equal, (f, 1.0)),
    (lambda: f & 1, BinaryCombinedFactor, np.logical_and, (f, 1.0)),
    (lambda: f | open_, BinaryCombinedFactor, np.logical_or, (f, open_)),
    (lambda: f ^ open_, BinaryCombinedFactor, np.logical_xor, (f, open_)),
    (lambda: ~f, UnaryCombinedFactor, np.logical_not, (f,)),
]


def _form(x):
    return x.expr if isinstance(x, AbstractFactor) else x


@pytest.mark.parametrize("build,cls,func,operands", OPERATOR_ROWS)
def test_operator_table(build, cls, func, operands):
    node = build()
    assert type(node) is cls
    fn, args = node.expr
    assert fn is func
    expected = tuple(_form(o) for o in operands)
    assert len(args) == len(expected)
    for got, want in zip(args, expected):
        if isinstance(want, float):
            assert type(got) is float and got == want
        else:
            assert got is want
    assert node.shift == 0
    assert node.dependencies == [o for o in operands if isinstance(o, AbstractFactor)]


def test_pos_identity_and_reflected_function_objects():
    assert +f is f
    assert AbstractFactor.__dict__["__radd__"] is AbstractFactor.__dict__["__add__"]
    assert AbstractFactor.__dict__["__rmul__"] is AbstractFactor.__dict__["__mul__"]
    assert AbstractFactor.__dict__["__rsub__"] is not AbstractFactor.__dict__["__sub__"]


@pytest.mark.parametrize(
    "use",
    [bool, lambda x: not x, lambda x: x and 1, lambda x: 0 < x < 1, lambda x: sorted([x, open_]),
     lambda x: max(x, open_)],
    ids=["bool", "not", "and", "chained", "sorted", "max"],
)
def test_truth_test_refused(use):
    with pytest.raises(TessivoUserException, match="^please use IF instead$"):
        use(f)


def test_unsupported_operators_raise_type_error():
    for bad in (lambda: 1 & f, lambda: 1 | f, lambda: 1 ^ f, lambda: pow(f, 2, 5), lambda: f @ f,
                lambda: divmod(f, 2)):
        with pytest.raises(TypeError):
            bad()
    assert pow(f, 2).expr == (np.power, (f, 2.0))


def test_identity_equality_and_augmented_assignment():
    a, b = f + 1, f + 1
    assert (a == a) is True and (a == b) is False
    assert isinstance(a != a, BinaryCombinedFactor)
    assert a in [b, a]
    g = a
    g += 1
    assert g is not a and g.expr[1][0] == a.expr
    assert len({a, b}) == 2


@pytest.mark.parametrize("left", [np.array([1.0, 2.0]), pd.Series([1.0, 2.0]), pd.DataFrame({"x": [1.0]})])
def test_numpy_and_pandas_on_the_left_build_one_node(left):
    node = left + f
    assert isinstance(node, BinaryCombinedFactor)
    fn, (a, b) = node.expr
    assert fn is np.add and a is f
    assert isinstance(b, np.ndarray)
    node = left < f
    assert node.expr[0] is np.greater


def test_alignment_wraps_the_operand_with_less_look_back():
    deep = Deep(4)
    for node, wrapped_pos in ((deep - close, 1), (close - deep, 0)):
        assert node.shift == 4
        args = (node._arg1, node._arg2)
        w = args[wrapped_pos]
        assert type(w) is ShiftedFactor and w._factor is close and w._n == 4 and w.shift == 4
        assert args[1 - wrapped_pos] is deep
        fn, ops = node.expr
        assert ops[wrapped_pos] == (ShiftedFactor._shift, (close, 4))
    assert repr(close - deep).startswith("subtract(Factor('close'), ")
    same = Deep(2) + Deep(2)
    assert type(same._arg1) is Deep and type(same._arg2) is Deep
    # an explicit constant counts as a factor of look-back 0 and is wrapped
    node = BinaryCombinedFactor(np.add, deep, ConstantFactor(1))
    assert type(node._arg2) is ShiftedFactor and node._arg2._n == 4


def test_printed_forms_and_nested_protocol():
    node = (close + 1) * (1 - open_)
    assert repr(node) == "multiply(add(Factor('close'), 1), subtract(1, Factor('open')))"
    assert repr(-close) == "negative(Factor('close'))"
    assert repr(ShiftedFactor(close, 4)) == "shift(Factor('close'), 4)"
    assert node.dependencies == [close, open_]
    assert node.dependencies is not node.dependencies
    assert node.expr == (np.multiply, ((np.add, (close, 1.0)), (np.subtract, (1.0, open_))))
    assert (close + close).dependencies == [close, close]
    u = UnaryCombinedFactor(np.log, close, 3, "x")
    assert u.expr == (np.log, (close, 3, "x")) and repr(u) == "log(Factor('close'))"
    s = ShiftedFactor(close + 1, 4)
    assert s.shift == 4 and s.dependencies == [close]


def test_constant_factor():
    c = ConstantFactor(2)
    assert type(c.expr) is float and c.expr == 2.0 and c.shift == 0
    assert c.dependencies == [] and c.dependencies is not c.dependencies
    assert ConstantFactor(" 1.5 ").expr == 1.5 and ConstantFactor(value=True).expr == 1.0
    arr = np.arange(3.0)
    assert ConstantFactor(arr).expr is arr
    assert np.array_equal(ConstantFactor(pd.Series([1.0, 2.0], index=[5, 6])).expr, [1.0, 2.0])
    assert ConstantFactor(pd.DataFrame(np.ones((2, 3)))).expr.shape == (2, 3)
    with pytest.raises(ValueError, match="^invalid constant value abc$") as info:
        ConstantFactor("abc")
    assert isinstance(info.value.__context__, ValueError)
    with pytest.raises(TypeError):
        ConstantFactor(None)
    with pytest.raises(ValueError, match="invalid constant value abc"):
        close + "abc"


@pytest.mark.parametrize("build,shown", [
    (lambda: close + 1j, "1j"),
    (lambda: 2j * close, "2j"),
    (lambda: close - np.complex128(1 + 2j), "(1+2j)"),
    (lambda: close / np.complex64(3), "(3+0j)"),
    (lambda: ConstantFactor(complex(0, 0)), "0j"),
])
def test_complex_constants_are_refused(build, shown):
    # numpy's complex scalars would convert with a warning, dropping the imaginary part
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == "invalid constant value {}, expected a real number".format(shown)


def test_other_constant_conversion_errors_pass_unchanged():
    with pytest.raises(TypeError) as info:
        close + None
    assert str(info.value) == "float() argument must be a string or a real number, not 'NoneType'"
    assert ConstantFactor(np.float32(1.5)).expr == 1.5 and ConstantFactor(np.int8(-3)).expr == -3.0


def test_constructor_preconditions():
    with pytest.raises(AssertionError, match="^factor expected$"):
        UnaryCombinedFactor(np.log, 3)
    with pytest.raises(AssertionError):
        ShiftedFactor(3, 1)
    with pytest.raises(AssertionError):
        BinaryCombinedFactor(np.add, 1, 2)
    with pytest.raises(AssertionError):
        CombinedFactor(np.add, 1, 2.5)
    with pytest.raises(AttributeError):
        BinaryCombinedFactor(object(), close, 1)


def test_shifted_factor_trimming_function():
    arr = np.array([1.0, 2, 3, 4, 5])
    out = ShiftedFactor._shift(arr, 2)
    assert np.array_equal(out, [3, 4, 5]) and out.base is arr
    assert np.array_equal(ShiftedFactor._shift(pd.Series(arr), 2), [3, 4, 5])
    assert np.array_equal(ShiftedFactor._shift(arr, 0), arr)
    # a number applies to every day: trimming leaves it as it is
    assert ShiftedFactor._shift(2.0, 3) == 2.0
    assert ShiftedFactor._shift(np.float64(2.0), 3) == 2.0


def test_combined_factor():
    node = CombinedFactor(np.where, close > open_, close, open_)
    assert node.shift == 0
    assert node.dependencies == [close, open_, close, open_]
    assert repr(node) == "where(greater(Factor('close'), Factor('open')), Factor('close'), Factor('open'))"
    node = CombinedFactor(np.add, ShiftedFactor(close, 2), open_, 1)
    assert node.shift == 2
    a0, a1, a2 = node._args
    assert type(a0) is ShiftedFactor and a0._factor is close
    assert type(a1) is ShiftedFactor and a1._factor is open_ and a1._n == 2
    assert type(a2) is ConstantFactor
    assert node.expr[1][2] == 1.0
    assert repr(node).startswith("add(shift(Factor('close'), 2), shift(Factor('open'), 2), <")
    twice = CombinedFactor(np.add, Deep(3), close, close)
    assert twice._args[1] is not twice._args[2]
    assert CombinedFactor(np.add, close).expr == (np.add, (close,))
    assert CombinedFactor(np.add, ConstantFactor(1), 2.5).shift == 0


def test_abstract_members_raise_not_implemented():
    node = AbstractFactor()
    for name in ("expr", "dependencies", "shift"):
        with pytest.raises(NotImplementedError):
            getattr(node, name)
    leaf = LeafFactor()
    assert leaf.expr is leaf and leaf.dependencies == [leaf] and leaf.shift == 0
    with pytest.raises(NotImplementedError):
        hash(leaf)


class PyLeaf(LeafFactor):
    # no super().__init__() on purpose
    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        return isinstance(other, PyLeaf) and other.key == self.key


class Lagged(UnaryCombinedFactor):
    def __init__(self, factor, n):
        super().__init__(np.negative, factor)
        self.n = n

    @property
    def shift(self):
        return super().shift + self.n


def test_python_subclasses_work_in_sets_dicts_and_trees():
    a, b = PyLeaf("a"), PyLeaf("a")
    assert {a, b} == {a} and {a: 1}[b] == 1
    node = a + close
    assert node.dependencies == [a, close] and node.expr == (np.add, (a, close))
    lag = Lagged(a, 3)
    assert lag.shift == 3
    combined = lag * close
    assert combined.shift == 3 and combined._arg2._n == 3
    assert isinstance(lag, AbstractFactor) and type(AbstractFactor) is type


# --- operands of the wrong type -----------------------------------------------------------

CLOSE_HINT = r"; write Factor\('close'\) for a data field$"
WRONG_OPERANDS = [
    (lambda: T.RANK("close"), TypeError, r"^RANK: a factor expected, got 'close' \(str\)" + CLOSE_HINT),
    (lambda: T.TOP(3.0, 5), TypeError, r"^TOP: a factor expected, got 3.0 \(float\)$"),
    (lambda: T.SYMMETRIC_ORTH(Factor("close"), "close"), TypeError, r"^SYMMETRIC_ORTH: a factor expected"),
    (lambda: T.CS_REGRESSION_RESIDUAL("close", Factor("close")), TypeError, r"^CS_REGRESSION_RESIDUAL: a factor"),
    (lambda: execute_factor("close", ["000001.XSHE"], 20220104, 20220131), TypeError,
     r"^execute_factor: a factor expected, got 'close' \(str\)" + CLOSE_HINT),
    # the assertions of the node constructors and factories stay assertions, with a message
    (lambda: T.MA("close", 5), AssertionError, r"^MA: a factor expected, got 'close' \(str\)" + CLOSE_HINT),
    (lambda: T.CORR(Factor("close"), None, 5), AssertionError, r"^CORRELATION: a factor expected, got None"),
    (lambda: T.EVERY([1, 2], 3), AssertionError, r"^EVERY: a factor expected, got \[1, 2\] \(list\)$"),
    (lambda: T.REF(Factor("close"), 2.5), AssertionError, r"^REF: shift should be an int of at least 0, got 2.5$"),
    (lambda: T.REF(Factor("close"), -1), AssertionError, r"^REF: shift should be an int of at least 0, got -1$"),
    (lambda: RefFactor("close", 1), AssertionError, r"^RefFactor: a factor expected"),
    (lambda: ShiftedFactor(5, 1), AssertionError, r"^ShiftedFactor: a factor expected, got 5 \(int\)$"),
    (lambda: FixShift("close", 1), AssertionError, r"^FixShift: a factor expected"),
    (lambda: BinaryCombinedFactor(np.add, 1, 2), AssertionError,
     r"^BinaryCombinedFactor: a factor expected among the operands, got 1 and 2$"),
    (lambda: CombinedFactor(np.add, 1.0, 2.0), AssertionError, r"^CombinedFactor: a factor expected"),
]


@pytest.mark.parametrize("build,error,message", WRONG_OPERANDS, ids=[c[2][1:30] for c in WRONG_OPERANDS])
def test_wrong_operands_say_what_was_expected(build, error, message):
    with pytest.raises(error, match=message):
        build()
