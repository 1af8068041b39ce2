"""A store on disk: loading a directory, saving a market into one as a whole, and the locks
and leftovers of saves."""
import errno
import fcntl
import os
import shutil
import uuid
import warnings

import pyarrow as pa
import pyarrow.parquet as pq

from ._column_days import TABLES, StoreError, _DATE_COLUMNS, _Source, _utf8
from ._market_tables import _build, to_tables

# Kinds of the schema's columns, for columns that hold no values at all (pandas
# gives them no type, and a store must say what each column holds).
_TEXT_COLUMNS = {"order_book_id", "symbol", "type", "listed_date", "de_listed_date", "exchange",
                 "index", "source", "first_industry_code", "first_industry_name", "key", "value"}


def load(path, **options):
    """The market of the store at directory `path` (str, bytes or os.PathLike).

    A save to `path` that died part way is settled first; where nothing can be
    written, the store is read as it is. When a save replaces the store while it is
    read, it is read again once that save is done.
    """
    path = _real(path, "ostrel.init")
    _settle_if_idle(path)
    seen = _identity(path)
    if seen is not None:
        try:
            market = _build(_Source(path=path), **options)
        except Exception:     # a store swapped mid-read can fail in any way: judge after
            if _identity(path) == seen:
                raise
        else:
            if _identity(path) == seen:
                return market
    # the store is being swapped, or was swapped while it was read: wait for that save
    try:
        fd = _lock(path, shared=True)
    except OSError as exc:
        if exc.errno not in _CANNOT_WRITE + (errno.ENOENT,):
            raise
        fd = None             # nothing can be written there, so no save is running
    try:
        if not os.path.isdir(path):
            raise StoreError("ostrel store: {} is not a directory".format(path))
        return _build(_Source(path=path), **options)
    finally:
        if fd is not None:
            _unlock(fd, path)


def _arrow_table(df):
    table = pa.Table.from_pandas(df, preserve_index=False)
    for i, field in enumerate(table.schema):
        if pa.types.is_null(field.type):
            kind = (pa.string() if field.name in _TEXT_COLUMNS else
                    pa.timestamp("ns") if field.name in _DATE_COLUMNS else
                    pa.int64() if field.name == "version" else pa.float64())
            table = table.set_column(i, pa.field(field.name, kind), table.column(i).cast(kind))
    return table


def _store_file(path, name):
    """True for an entry a store may hold: a table file of the schema."""
    return (name.endswith(".parquet") and name[:-len(".parquet")] in TABLES and
            os.path.isfile(os.path.join(path, name)))


def _is_store(path):
    """True for a folder that holds nothing but store tables, prices and instruments among them."""
    names = os.listdir(path)
    return (all(_store_file(path, n) for n in names) and
            {"instruments.parquet", "prices.parquet"} <= set(names))


# A save works in folders beside its target, named ".NAME.<step>-<id>": "new" while
# the tables are written, "ready" once they all are, "old" for the store it displaces.
_STEPS = ("new", "ready", "old")


def _save_leftovers(path):
    """{step: [folders of that step]} of interrupted saves to `path`, newest first."""
    parent, base = os.path.split(path)
    prefix = ".{}.".format(base)
    found = {step: [] for step in _STEPS}
    try:
        names = os.listdir(parent)
    except OSError:   # no folder there, or one we may not list: nothing of ours to settle
        return found
    for name in names:
        if not name.startswith(prefix):
            continue
        step, _, tag = name[len(prefix):].partition("-")
        if step in found and len(tag) == 12 and all(c in "0123456789abcdef" for c in tag):
            found[step].append(os.path.join(parent, name))

    def age(p):
        try:
            return os.lstat(p).st_mtime_ns
        except OSError:
            return 0
    for folders in found.values():
        folders.sort(key=age, reverse=True)
    return found


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def _settle(path):
    """Settle what saves to `path` that died part way left beside it.

    The caller holds the lock of `path` exclusively, so no save of `path` is running
    and every work folder found belongs to a writer that is gone. When `path` is
    missing, a completely written new store is moved into place, or else the store
    the save displaced is put back; every other work folder is removed.
    """
    found = _save_leftovers(path)
    if not os.path.lexists(path):
        for step in ("ready", "old"):
            if found[step]:
                os.rename(found[step].pop(0), path)
                break
    for step in _STEPS:
        for folder in found[step]:
            _remove(folder)


# Saves of one path are serialised by an advisory lock (flock) on the file ".NAME.lock"
# beside it, held exclusively from settling to the swap, so settling never meets a live
# save. The kernel drops the lock of a process that dies. The file is removed by whoever
# holds the lock exclusively when letting go; a process that then gets the lock of the
# removed file tries again with the file now there. Opening a store takes no lock while
# it reads (a save never waits for readers): it reads again, holding the lock shared,
# when the store was swapped while it read.
_CANNOT_WRITE = (errno.EROFS, errno.EACCES, errno.EPERM)


def _lock_name(path):
    parent, base = os.path.split(path)
    return os.path.join(parent, ".{}.lock".format(base))


def _lock(path, shared=False, wait=True):
    """A file descriptor holding the lock of `path`; waits while another process holds it
    (or, with wait=False, answers None).

    Raises OSError when there is no lock file and none can be made (a folder that
    cannot be written)."""
    name = _lock_name(path)
    # never through a symbolic link: one planted at the lock's name would have us create
    # or lock a file elsewhere; the link is removed and the lock file made in its place
    flags = os.O_CLOEXEC | os.O_NOFOLLOW
    while True:
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | flags, 0o666)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                _remove_link(name)
                continue
            if exc.errno not in _CANNOT_WRITE:
                raise
            try:      # a lock file left where we cannot write
                fd = os.open(name, os.O_RDONLY | flags)
            except FileNotFoundError:
                raise exc from None
            except OSError as again:
                if again.errno == errno.ELOOP:
                    raise exc from None
                raise
        try:
            fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) |
                        (0 if wait else fcntl.LOCK_NB))
            current = os.stat(name, follow_symlinks=False)
        except BlockingIOError:
            os.close(fd)
            return None
        except FileNotFoundError:
            current = None
        except BaseException:
            os.close(fd)
            raise
        if current is not None and os.path.samestat(os.fstat(fd), current):
            return fd
        os.close(fd)          # the file was removed while we waited: lock the one there now


def _remove_link(name):
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass          # another process removed it first


def _unlock(fd, path):
    """Let go of the lock of `path`, removing its file when no one else holds it."""
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return            # another reader holds it: the last one out removes the file
        try:
            os.unlink(_lock_name(path))
        except OSError as exc:
            if exc.errno != errno.ENOENT and exc.errno not in _CANNOT_WRITE:
                raise
    finally:
        os.close(fd)


def _leftover_names(path):
    found = _save_leftovers(path)
    return [os.path.basename(f) for step in _STEPS for f in found[step]]


def _warn_kept(path, reason):
    kept = _leftover_names(path)
    if kept:
        warnings.warn("ostrel: the folder of {} cannot be written ({}), so the work an "
                      "interrupted save left beside the store stays there: {}; the store is "
                      "opened as it is".format(path, reason, ", ".join(kept)), stacklevel=5)


def _settle_if_idle(path):
    """Settle what dead saves left beside `path`, unless a save of it is running (its work
    is then left alone) or nothing can be written there (a warning names the leftovers).
    A lock file left by a dead save goes too."""
    if not _leftover_names(path) and not os.path.lexists(_lock_name(path)):
        return
    try:
        fd = _lock(path, wait=False)
    except OSError as exc:
        if exc.errno not in _CANNOT_WRITE + (errno.ENOENT,):
            raise
        _warn_kept(path, exc.strerror or exc)
        return
    if fd is None:
        return
    try:
        if not os.access(os.path.dirname(path), os.W_OK):
            _warn_kept(path, "no write access")
            return
        try:
            _settle(path)
        except OSError as exc:
            if exc.errno not in _CANNOT_WRITE:
                raise
            _warn_kept(path, exc.strerror or exc)
    finally:
        _unlock(fd, path)


def _identity(path):
    """What tells one folder at `path` from the next one a save puts there."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_ctime_ns) if os.path.isdir(path) else None


def recover(path):
    """Settle a save to `path` that was interrupted (a killed process, a power cut).

    Waits while another process saves `path`. When `path` is missing, a completely
    written new store is moved into place, or else the store the save displaced is
    put back. Then every other folder that interrupted saves left beside `path` is
    removed.
    """
    path = _real(path, "ostrel.store.recover")
    fd = _lock(path)
    try:
        _settle(path)
    finally:
        _unlock(fd, path)


def _real(path, caller):
    """`path` (str, bytes or os.PathLike) as a real path; an empty path is refused."""
    try:
        path = os.fsdecode(path)
    except TypeError:
        raise TypeError("{}: path must be a str, bytes or os.PathLike, got {}".format(
            caller, type(path).__name__)) from None
    if path == "":
        raise ValueError("{}: path is empty; give the folder of the store".format(caller))
    return os.path.realpath(path)


def _target(path):
    """`path` as a real path, refused when it is empty."""
    try:
        return _real(path, "ostrel.save")
    except ValueError:
        raise ValueError("ostrel.save: path is empty; give the folder to write the store "
                         "to") from None


def _check_replaceable(path, overwrite):
    """Refuse to replace anything at `path` but an empty folder or a store."""
    if not os.path.lexists(path):
        return
    if not os.path.isdir(path):
        raise FileExistsError("ostrel.save: {} exists and is not a folder; an ostrel store is a "
                              "folder".format(path))
    names = sorted(os.listdir(path))
    others = [n for n in names if not _store_file(path, n)]
    if others:
        shown = ", ".join(repr(n) for n in others[:5])
        more = " and {} more".format(len(others) - 5) if len(others) > 5 else ""
        raise FileExistsError("ostrel.save: {} holds entries that are not store tables ({}{}); "
                              "only an empty folder or an ostrel store is replaced".format(
                                  path, shown, more))
    if names and not overwrite and not _is_store(path):
        raise FileExistsError("ostrel.save: {} is not a complete ostrel store (instruments.parquet "
                              "and prices.parquet are required); pass overwrite=True to replace "
                              "it".format(path))


def save(market, path, overwrite=False):
    """Write `market` as a Parquet store at directory `path`.

    The whole store is written into a fresh folder beside `path` and then swapped in,
    so `path` ends up holding either what it held before or the complete new store,
    never a mix of two markets. An empty folder or an earlier store at `path` is
    replaced; `overwrite=True` also replaces a folder holding store tables only (an
    incomplete store). Anything else there (a file, a folder holding other entries)
    is refused with FileExistsError, and an empty path with ValueError. Saves of one
    path take turns across processes (the lock beside `path`). A save that was
    interrupted earlier is settled first (see `recover`).
    """
    path = _target(path)
    tables = to_tables(market)
    parent, base = os.path.split(path)
    os.makedirs(parent, exist_ok=True)
    fd = _lock(path)           # waits for another save of `path`, and for loads of it
    try:
        _settle(path)
        _check_replaceable(path, overwrite)
        _swap_in(tables, path)
    finally:
        _unlock(fd, path)


def _swap_in(tables, path):
    """Write `tables` into a fresh folder beside `path` and put it in place of `path`."""
    exists = os.path.lexists(path)
    parent, base = os.path.split(path)
    tag = uuid.uuid4().hex[:12]
    fresh, ready, old = (os.path.join(parent, ".{}.{}-{}".format(base, step, tag)) for step in _STEPS)
    os.mkdir(fresh)
    try:
        for name, df in tables.items():
            file = os.path.join(fresh, name + ".parquet")
            if _utf8(file):
                pq.write_table(_arrow_table(df), file)
            else:
                with open(file, "wb") as f:
                    pq.write_table(_arrow_table(df), f)
        os.rename(fresh, ready)
        fresh = ready
        if exists:
            os.rename(path, old)
        try:
            os.rename(ready, path)
        except BaseException:
            if exists:
                os.rename(old, path)
            raise
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    if exists:
        _remove(old)

