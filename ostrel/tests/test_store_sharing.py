"""One store saved and opened by several processes at once; the path forms a store takes."""
import fcntl
import gc
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import warnings

import pandas as pd
import pytest

import ostrel

from store_child import fingerprint, market as _market

CHILD = os.path.join(os.path.dirname(__file__), "store_child.py")
TIMEOUT = 300      # seconds; a child still running then is stuck


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(ostrel.__file__)),
                                         env.get("PYTHONPATH", "")])
    return env


_started = []


def _start(*args):
    proc = subprocess.Popen([sys.executable, CHILD] + [str(a) for a in args], env=_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _started.append(proc)
    return proc


@pytest.fixture(autouse=True)
def _no_child_outlives_its_test():
    yield
    while _started:
        proc = _started.pop()
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def _finish(proc):
    """(fingerprints printed, stderr) of a child that must succeed."""
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    return [tuple(json.loads(line)) for line in out.splitlines()], err


def _fingerprint():
    return tuple(fingerprint())


def _save(market, path):
    ostrel.init(market=market)
    ostrel.save(path)
    return _fingerprint()


def _wait_until(condition, proc):
    while not condition():
        assert proc.poll() is None, proc.communicate()[1]
        time.sleep(0.001)


def _lock_held(path):
    """True while some process holds the lock of a save to `path`."""
    try:
        fd = os.open(os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".lock"),
                     os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def _work_folders(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".store."))


def test_concurrent_saves_of_one_path_all_succeed(tmp_path):
    store, go = tmp_path / "store", tmp_path / "go"
    writers = [_start("save", store, 80, "{},{}".format(seed, seed + 10), 4, go)
               for seed in (1, 2, 3)]
    # every writer has built its markets before any of them saves
    expected = set()
    for w in writers:
        lines = [w.stdout.readline(), w.stdout.readline()]
        assert all(lines), w.communicate()[1]
        expected |= {tuple(json.loads(line)) for line in lines}
    go.write_text("")
    for w in writers:
        _finish(w)
    go.unlink()
    assert sorted(os.listdir(tmp_path)) == ["store"]
    ostrel.init(str(store))
    assert _fingerprint() in expected and len(expected) == 6


# (readers, fingerprint every k-th market opened): readers that look at what they opened,
# and readers that do nothing but open, leaving no moment without an open in progress
READERS = [pytest.param(2, 1, id="checking readers"), pytest.param(3, 10, id="tight loops")]


@pytest.mark.parametrize("n_readers,every", READERS)
def test_opening_during_saves_neither_breaks_them_nor_sees_half_a_store(tmp_path, n_readers, every):
    store, go, stop = tmp_path / "store", tmp_path / "go", tmp_path / "stop"
    first = _save(_market(300, 1), str(store))
    writer = _start("save", store, 300, "2,1", 6, go)
    expected = {tuple(json.loads(writer.stdout.readline())) for _ in range(2)}
    assert first in expected
    readers = [_start("open", store, stop, every) for _ in range(n_readers)]
    go.write_text("")
    _finish(writer)
    stop.write_text("")
    seen = []
    for r in readers:
        seen += _finish(r)[0]
    assert seen and set(seen) <= expected
    go.unlink(), stop.unlink()
    assert sorted(os.listdir(tmp_path)) == ["store"]


@pytest.mark.parametrize("settle", ["save", "init"])
def test_a_writer_killed_holding_the_lock_leaves_work_the_next_save_or_init_settles(tmp_path, settle):
    store, go = tmp_path / "store", tmp_path / "go"
    first = _save(_market(60, 1), str(store))
    writer = _start("save", store, 600, "2", 50, go)
    killed = tuple(json.loads(writer.stdout.readline()))
    go.write_text("")
    _wait_until(lambda: any(".store.new-" in n for n in _work_folders(tmp_path)) and
                _lock_held(str(store)), writer)
    writer.send_signal(signal.SIGKILL)
    writer.communicate(timeout=TIMEOUT)
    go.unlink()
    assert writer.returncode == -signal.SIGKILL
    assert not _lock_held(str(store))
    left = _work_folders(tmp_path)
    assert any(".store.new-" in n for n in left)
    # the next step runs in a process of its own: a lock nobody lets go of would hang it
    code = ("import ostrel, sys\n"
            "if sys.argv[1] == 'save':\n"
            "    ostrel.init(n_stocks=40, seed=5, start_date='2023-01-01', today='2024-06-28')\n"
            "    ostrel.save(sys.argv[2])\n"
            "else:\n"
            "    ostrel.init(sys.argv[2])\n")
    done = subprocess.run([sys.executable, "-c", code, settle, str(store)], env=_env(),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == ["store"]
    ostrel.init(str(store))
    if settle == "save":
        assert _fingerprint() == _save(_market(40, 5), str(tmp_path / "other"))
    else:
        assert _fingerprint() in {first, killed}


def _writable(folder):
    probe = os.path.join(folder, ".probe")
    try:
        os.mkdir(probe)
    except OSError:
        return False
    os.rmdir(probe)
    return True


# ways to make a folder unwritable: (command that does it, command that undoes it)
UNWRITABLE = {
    "read-only mount": (["mount", "--bind", "-o", "ro", "{0}", "{0}"], ["umount", "{0}"]),
    "immutable folder": (["chattr", "+i", "{0}"], ["chattr", "-i", "{0}"]),
    "no write permission": (["chmod", "a-w", "{0}"], ["chmod", "u+w", "{0}"]),
}


@pytest.fixture
def unwritable(small):
    """Makes a folder unwritable the way the test's `how` names, or skips where that way
    leaves it writable (permissions do not stop root, mounting needs privileges)."""
    undo = []

    def make(folder, how):
        on, off = ([a.format(folder) for a in cmd] for cmd in UNWRITABLE[how])
        if shutil.which(on[0]) is None:
            pytest.skip("{} is not available here".format(on[0]))
        made = subprocess.run(on, capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip("cannot make a folder unwritable by {}: {}".format(how, made.stderr.strip()))
        undo.append(off)
        if _writable(folder):
            pytest.skip("{} leaves the folder writable for this user".format(how))

    yield make
    # a market opened from the folder keeps files of it open: let go of it first
    ostrel.init(market=small)
    gc.collect()
    for off in reversed(undo):
        if subprocess.run(off).returncode != 0 and off[0] == "umount":
            subprocess.run(["umount", "-l"] + off[1:], check=True)


@pytest.mark.parametrize("lock_left", [False, True], ids=["no lock file", "lock file left"])
@pytest.mark.parametrize("how", sorted(UNWRITABLE))
def test_store_that_cannot_be_written_opens_as_it_is_naming_the_leftover(tmp_path, unwritable, how,
                                                                        lock_left):
    folder = tmp_path / "data"
    folder.mkdir()
    store = folder / "store"
    saved = _save(_market(40, 3), str(store))
    # what a save killed while writing leaves: a partly written work folder (and its lock file)
    leftover = folder / ".store.new-0123456789ab"
    leftover.mkdir()
    (leftover / "prices.parquet").write_bytes(b"PAR1\x00")
    if lock_left:
        (folder / ".store.lock").write_text("")
    before = sorted(os.listdir(folder))
    unwritable(str(folder), how)
    with pytest.warns(UserWarning, match=r"the folder of .*store cannot be written .*, so the work "
                                         r"an interrupted save left beside the store stays there: "
                                         r"\.store\.new-0123456789ab; the store is opened as it is"):
        ostrel.init(str(store))
    assert _fingerprint() == saved
    assert sorted(os.listdir(folder)) == before
    with pytest.raises(OSError):
        ostrel.save(str(store))
    assert sorted(os.listdir(folder)) == before
    assert _fingerprint() == saved


@pytest.mark.parametrize("how", sorted(UNWRITABLE))
def test_unwritable_store_without_leftovers_opens_without_warning(tmp_path, unwritable, how):
    folder = tmp_path / "data"
    folder.mkdir()
    saved = _save(_market(40, 3), str(folder / "store"))
    unwritable(str(folder), how)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ostrel.init(str(folder / "store"))
    assert _fingerprint() == saved


# forms of the path: how to give a path, given as str
PATH_FORMS = [
    pytest.param(os.fsencode, id="bytes"),
    pytest.param(pathlib.Path, id="pathlib"),
    pytest.param(lambda p: os.fsencode(p) + b"\xff", id="bytes not UTF-8"),
]


@pytest.mark.parametrize("form", PATH_FORMS)
def test_any_path_form_saves_and_opens(tmp_path, form):
    saved = _save(_market(40, 3), str(tmp_path / "ref"))
    path = form(str(tmp_path / "missing" / "store"))       # a path that does not exist yet
    ostrel.save(path)
    ostrel.save(path)                                      # ... and over the store it holds
    ostrel.init(path)
    assert _fingerprint() == saved
    # an interrupted save beside it is settled through that form too
    parent, base = os.path.split(os.fsdecode(path))
    os.mkdir(os.path.join(parent, ".{}.new-0123456789ab".format(base)))
    ostrel.init(path)
    assert os.listdir(parent) == [base]


@pytest.mark.parametrize("call", [ostrel.init, ostrel.save])
def test_path_of_another_type_is_refused(call):
    name = call.__name__
    with pytest.raises(TypeError, match=r"^ostrel.{}: path must be a str, bytes or os.PathLike, "
                                        r"got float$".format(name)):
        call(1.5)


def test_a_store_opened_keeps_its_fields_after_another_is_saved_in_its_place(tmp_path):
    store = tmp_path / "store"
    first_market = _market(40, 3)
    ostrel.init(market=first_market)
    expected = ostrel.get_factor(ostrel.all_instruments("CS")["order_book_id"].tolist(),
                                 ["net_profit", "total_assets"], "2023-01-01", "2024-06-28",
                                 expect_df=True)
    ostrel.save(str(store))
    opened = ostrel.init(str(store))        # fundamentals are read on first request
    _save(_market(50, 4), str(store))
    ostrel.init(market=opened)
    got = ostrel.get_factor(expected.index.get_level_values(0).unique().tolist(),
                            ["net_profit", "total_assets"], "2023-01-01", "2024-06-28",
                            expect_df=True)
    pd.testing.assert_frame_equal(got, expected)
