"""Locks that a forked child gets afresh.

A fork copies every lock in the state the parent's threads left it, and in the
child those threads do not exist: a lock one of them held would stay held
forever. Objects guarded by a lock take it from `guard`, and a forked child
gives each of them a new one.
"""
import os
import threading
import weakref

_guarded = weakref.WeakSet()


def guard(owner, factory=threading.Lock):
    """Sets owner._lock to a new lock made by `factory`, renewed in forked children."""
    owner._lock = factory()
    owner._lock_factory = factory
    _guarded.add(owner)


def _renew_in_child():
    for owner in list(_guarded):
        owner._lock = owner._lock_factory()


os.register_at_fork(after_in_child=_renew_in_child)
