import pytest

from tessivo.fix import FIX, FixedFactor
from tessivo.interface import AbstractFactor, ShiftedFactor
from tessivo.leaf import Factor
from tessivo.slicewise import RANK
import tessivo.fix as fix_module

CODE = "000001.XSHE"


@pytest.fixture
def pinned():
    return FIX(Factor("close"), CODE)


def test_pinned_node_is_leaf_like(pinned):
    assert repr(pinned) == "FIX(Factor('close'), 000001.XSHE)"
    assert isinstance(pinned, AbstractFactor) and type(pinned) is FixedFactor
    assert pinned.factor is Factor("close") and pinned.order_book_id == CODE
    assert pinned.expr is pinned
    deps = pinned.dependencies
    assert deps == [pinned] and deps is not pinned.dependencies
    assert fix_module.__all__ == ["FIX"]


def test_identity_hash_and_equality():
    a, b = FIX(Factor("close"), CODE), FIX(Factor("close"), CODE)
    assert hash(a) == id(a) and hash(a) != hash(b)
    assert a.__eq__(b) is NotImplemented and a.__eq__(a) is True
    assert len({a, b}) == 2 and {a: 1}.get(b) is None


@pytest.mark.parametrize("inner, shift", [(Factor("close"), 0),
                                          (ShiftedFactor(Factor("close"), 4), 4)])
def test_shift_is_the_wrapped_factors(inner, shift):
    assert FIX(inner, CODE).shift == shift


def test_arithmetic_with_pinned_node_lists_it_among_dependencies(pinned):
    node = Factor("open") - pinned
    assert node.dependencies == [Factor("open"), pinned]


@pytest.mark.parametrize("make, shown", [
    (lambda p: p, "FIX(Factor('close'), 000001.XSHE)"),
    (lambda p: Factor("open") + p, "add(Factor('open'), FIX(Factor('close'), 000001.XSHE))"),
    (lambda p: (p * 2) / Factor("high"),
     "divide(multiply(FIX(Factor('close'), 000001.XSHE), 2), Factor('high'))"),
])
def test_fix_refuses_nesting(pinned, make, shown):
    factor = make(pinned)
    with pytest.raises(ValueError) as err:
        FIX(factor, "600000.XSHG")
    assert str(err.value) == "FIX: factor {} is already fixed".format(shown)


def test_nesting_hidden_by_a_cross_section_or_by_the_constructor(pinned):
    outer = FIX(RANK(pinned), "600000.XSHG")
    assert type(outer) is FixedFactor and outer.dependencies == [outer]
    direct = FixedFactor(pinned, "600000.XSHG")
    assert direct.factor is pinned and repr(direct) == \
        "FIX(FIX(Factor('close'), 000001.XSHE), 600000.XSHG)"


def test_keyword_arguments_and_unexamined_code():
    node = FIX(order_book_id=300, factor=Factor("close"))
    assert node.order_book_id == 300 and repr(node) == "FIX(Factor('close'), 300)"
    with pytest.raises(TypeError):
        FIX(Factor("close"))
