"""An Evalfeed that records the operations asked of it, for tests of what the analysis asks."""
from tessivo.analysis.evalfeed import Evalfeed


class RecordingFeed:
    """Evalfeed that records every call made to it: (name, arguments, keywords), list
    arguments copied as they were when asked."""

    def __init__(self):
        self.feed = Evalfeed()
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self.feed, name)
        if not callable(attr):
            return attr

        def call(*args, **kw):
            self.calls.append((name, [list(a) if isinstance(a, list) else a for a in args], kw))
            return attr(*args, **kw)
        return call
