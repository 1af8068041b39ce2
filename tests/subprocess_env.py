"""Environment for child interpreters started by tests."""
import os
import sys


def child_pythonpath():
    """PYTHONPATH for a child interpreter that must import the very tessivo and ostrel
    this test process uses (an installed package or the in-place development build)."""
    import ostrel
    import tessivo

    roots = [os.path.dirname(os.path.dirname(m.__file__)) for m in (tessivo, ostrel)]
    return os.pathsep.join(roots + [p for p in sys.path if p])
