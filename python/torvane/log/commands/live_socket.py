"""The live view's socket.io server: python-socketio's own, with every packet a browser can send
answered or dropped in one log line.

The library calls an event's handler with whatever arguments the browser sent, and runs it in a
task that nobody awaits: an event with a payload too few or too many, a browser's own event
named like one of the library's ("connect", "disconnect"), an event whose name is not text, or a
packet that does not decode all ended as a traceback ("Task exception was never retrieved", or
Engine.IO's "message async handler error"), one per packet, and the browser heard nothing. Here
the events of the live view's namespace are checked before their handler runs, and whatever
still fails in the library's handling of one packet is that packet's alone: one line.
"""

import logging

import socketio

logger = logging.getLogger(__name__)

NAMESPACE = "/liveview"

# The events a browser sends on the live view's namespace: how many arguments each carries, and
# what they are.
BROWSER_EVENTS = {"liveview": (1, "one message, a mapping with a cmd"), "disconnect_request": (0, "no payload")}

# Events that only the library itself raises, when a session connects and goes away.
LIBRARY_EVENTS = ("connect", "disconnect")


def _shown(value, limit=80):
    """A browser's value, quoted and cut short, for a log line."""
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def _payloads(count):
    return "no payload" if count == 0 else "1 payload" if count == 1 else f"{count} payloads"


class LiveSocketServer(socketio.AsyncServer):
    """``socketio.AsyncServer`` whose handling of a browser's packets never fails unseen."""

    async def _handle_eio_message(self, eio_sid, data):
        try:
            await super()._handle_eio_message(eio_sid, data)
        except Exception as exc:
            logger.debug("socket.io packet from %s dropped: %s: %s", eio_sid, type(exc).__name__, exc)

    async def _handle_event_internal(self, server, sid, eio_sid, data, namespace, id):
        try:
            refusal = self._refusal(data, namespace)
            if refusal is None:
                await super()._handle_event_internal(server, sid, eio_sid, data, namespace, id)
                return
            reply, line = refusal
            logger.debug("socket.io event from %s dropped: %s", sid, line)
            if reply is not None:
                await self.emit("liveview", {"cmd": "error", "data": reply}, namespace=namespace, room=sid)
        except Exception as exc:
            logger.debug("socket.io event from %s failed: %s: %s", sid, type(exc).__name__, exc)

    def _refusal(self, data, namespace):
        """None for an event that its handler takes as it came; else (the error reply's text or
        None, the log line's text)."""
        event, args = data[0], data[1:]
        if not isinstance(event, str):
            return None, f"its name is not text but {_shown(event)}"
        if event in LIBRARY_EVENTS:
            return None, f"{event!r} is the library's own event, not one a browser sends"
        known = BROWSER_EVENTS.get(event) if namespace == NAMESPACE else None
        if known is None:
            return None, f"no event {_shown(event)} on {namespace}"
        wanted, what = known
        if len(args) != wanted:
            text = f"The event {event} carries {what}; this one carried {_payloads(len(args))}."
            return text, text
        return None
