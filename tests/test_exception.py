import itertools

import pytest

import tessivo.exception as exc

NAMES = ["TessivoUserException", "InvalidArgument", "TessivoDataUnavailable", "InvalidUserFactor"]
CLASSES = {name: getattr(exc, name) for name in NAMES}

# (sub, base) pairs that are subclass relations, besides each class with itself.
SUBCLASS = {
    ("InvalidArgument", "TessivoUserException"),
    ("InvalidUserFactor", "TessivoUserException"),
}


@pytest.mark.parametrize("sub,base", list(itertools.product(NAMES, NAMES)))
def test_subclass_matrix(sub, base):
    expected = sub == base or (sub, base) in SUBCLASS
    assert issubclass(CLASSES[sub], CLASSES[base]) is expected


@pytest.mark.parametrize("name", NAMES)
def test_class_identity_and_exception_behaviour(name):
    cls = CLASSES[name]
    assert issubclass(cls, Exception)
    assert cls.__module__ == "tessivo.exception"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    empty = cls()
    assert empty.args == () and str(empty) == ""
    err = cls("frequency only support D/W/M")
    assert str(err) == "frequency only support D/W/M"
    assert err.args == ("frequency only support D/W/M",)
    assert repr(err) == f"{name}('frequency only support D/W/M')"


@pytest.mark.parametrize(
    "name,caught",
    [("InvalidArgument", True), ("InvalidUserFactor", True), ("TessivoUserException", True),
     ("TessivoDataUnavailable", False)],
)
def test_user_exception_catches_only_its_subclasses(name, caught):
    try:
        try:
            raise CLASSES[name]("x")
        except exc.TessivoUserException:
            assert caught
    except exc.TessivoDataUnavailable:
        assert not caught


def test_no_public_names_besides_the_four_classes():
    public = {n for n in vars(exc) if not n.startswith("_")}
    assert public == set(NAMES)
    assert not hasattr(exc, "__all__")


def test_other_modules_raise_the_same_classes():
    # A second extension module raises the class created by tessivo.exception
    # (not a copy of its own).
    from tessivo.interface import AbstractFactor

    with pytest.raises(exc.TessivoUserException) as info:
        bool(AbstractFactor())
    assert type(info.value) is exc.TessivoUserException
    assert str(info.value) == "please use IF instead"
