"""The live view's class ``LiveViewSIO``, re-exported for ``browse_server``.

When the live-view module ``_liveview_core`` is built into this installation its class is the
one exported. Until then a minimal ``LiveViewSIO`` stands in: an aiohttp application whose
constructor has the live view's signature. In archive mode (no ``runinfo_dir``) that is all the
viewer needs; in live mode it keeps ``runinfo_dir`` and ``keep_alive`` and warns that nothing
will follow the job.
"""

import importlib.util
import logging
import warnings

from aiohttp import web

__all__ = ["LiveViewSIO"]

if importlib.util.find_spec("torvane.log.commands._liveview_core") is not None:
    from torvane.log.commands._liveview_core import LiveViewSIO  # noqa: F401
else:
    # Deriving from aiohttp's Application is this viewer's design; aiohttp warns about it.
    warnings.filterwarnings("ignore", "Inheritance class LiveViewSIO", DeprecationWarning)

    class LiveViewSIO(web.Application):
        """Minimal live view: an aiohttp application, inert without ``runinfo_dir``."""

        def __init__(self, runinfo_dir=None, keep_alive=False, **kwargs):
            super().__init__(**kwargs)
            if not runinfo_dir:
                return
            self.runinfo_dir = runinfo_dir
            self.keep_alive = keep_alive
            logging.getLogger(__name__).warning(
                "Live view is not built into this installation: %s is served without it",
                runinfo_dir,
            )
