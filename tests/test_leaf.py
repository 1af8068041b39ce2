from pathlib import Path

import pytest

import tessivo.leaf as leaf_module
from tessivo.exception import TessivoUserException
from tessivo.interface import BinaryCombinedFactor
from tessivo.leaf import Factor, Fundamentals, Pricing, _Factor

CATALOGUE = Path(__file__).parent / "data" / "field_catalogue.txt"


def _catalogue():
    sections, current = {}, None
    for line in CATALOGUE.read_text().splitlines():
        if line.startswith("# "):
            current = sections.setdefault(line[2:], [])
        elif line:
            current.append(line)
    return sections["Pricing"], sections["Fundamentals"]


def test_catalogues_intern_every_field_in_order():
    pricing, fundamentals = _catalogue()
    assert len(pricing) == 6 and len(fundamentals) == 301
    names = pricing + fundamentals
    # the module's own interning happens first, in catalogue order
    assert list(leaf_module._factors)[:307] == names
    for cls, fields in ((Pricing, pricing), (Fundamentals, fundamentals)):
        assert [k for k in vars(cls) if not k.startswith("__")] == fields
        for name in fields:
            node = getattr(cls, name)
            assert node is Factor(name) and node.name == name
        assert cls.__module__ == "tessivo.leaf" and cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)


def test_catalogue_misses_and_lookalikes():
    for cls, name in ((Pricing, "close_unadjusted"), (Fundamentals, "dividend_receivable")):
        with pytest.raises(AttributeError):
            getattr(cls, name)
    assert Fundamentals.devidend_receivable.name == "devidend_receivable"
    assert not (Fundamentals.ev == Fundamentals.ev_2)
    assert not (Fundamentals.unrealised_investment_loss == Fundamentals.unrealised_investment_losses)


def test_interning_equality_and_hash_by_name():
    assert Factor("close") is Pricing.close is Factor(name="close")
    fresh = _Factor("close")
    assert fresh == Factor("close") and fresh is not Factor("close")
    assert hash(fresh) == hash(Factor("close")) == hash("close")
    assert len({fresh, Factor("close")}) == 1
    assert {"close": 1, Factor("close"): 2} == {"close": 1, Factor("close"): 2}
    assert len({"close": 1, Factor("close"): 2}) == 2
    for a, b in ((Factor("close"), "close"), (Factor("close"), Factor("open")), (Factor("close"), 5),
                 (5, Factor("close"))):
        result = a == b
        assert result is False
    ne = Factor("close") != Factor("open")
    assert isinstance(ne, BinaryCombinedFactor)
    with pytest.raises(TessivoUserException, match="please use IF instead"):
        bool(ne)
    assert Factor("Close") is not Factor("close") and not (Factor("Close") == Factor("close"))


def test_factor_names_pass_through_unchanged():
    before = dict(leaf_module._factors)
    with pytest.raises(TypeError):
        Factor(["close"])
    assert leaf_module._factors == before
    assert repr(Factor(5)) == "Factor(5)"
    assert repr(Factor("pe_ratio")) == "Factor('pe_ratio')"
    f = Factor("private.x")
    assert f.expr is f and f.dependencies == [f] and f.shift == 0


def test_get_series_forwards_to_the_data_source():
    class Source:
        def get_factor(self, *args):
            return args

    assert Factor("x").get_series(Source(), "000001.XSHE", "20200101", 5) == ("000001.XSHE", "x", "20200101", 5)


def test_module_exports():
    assert leaf_module.__all__ == ["Pricing", "Fundamentals", "Factor"]
    assert Factor.__doc__.startswith("\n    基本叶子节点因子\n")
