"""The live view's socket.io server: python-socketio's own, with every packet a browser can send
answered or dropped in one log line.

The library calls an event's handler with whatever arguments the browser sent, and runs it in a
task that nobody awaits: an event with a payload too few or too many, a browser's own event
named like one of the library's ("connect", "disconnect"), an event whose name is not text, or a
packet that does not decode all ended as a traceback ("Task exception was never retrieved", or
Engine.IO's "message async handler error"), one per packet, and the browser heard nothing. Here
the events of the live view's namespace are checked before their handler runs, and whatever
still fails in the library's handling of one packet is that packet's alone: one line.

Below socket.io, Engine.IO decodes each frame of a websocket, and each packet of a polling
request, with no check of its own: an empty frame, a packet type past the last one ("9"), a
type that is no digit or a binary message that is not base64 raised out of the library, as a
traceback per packet, and on a websocket out of the request's handler, so that the viewer's
error middleware wrote an HTTP 500 into the upgraded connection. Here such a packet is dropped
before the library sees it, in one line, and whatever else ends a websocket's handler ends
that websocket alone: nothing but websocket frames is written into it.
"""

import base64
import binascii
import logging
import urllib.parse

import engineio
import socketio
from engineio import packet as eio_packet
from engineio import payload as eio_payload
from engineio.async_drivers import aiohttp as eio_aiohttp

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


def _undecodable(packet):
    """Why Engine.IO cannot decode the packet `packet` (text; bytes are a binary message and
    always decode), or None when it can."""
    if not isinstance(packet, str):
        return None
    if not packet:
        return "it is empty"
    if packet[0] == "b":
        try:
            base64.b64decode(packet[1:])
        except (binascii.Error, ValueError):
            return "its binary message is not base64"
        return None
    try:
        kind = int(packet[0])
    except ValueError:
        return f"its type is no number but {_shown(packet[0])}"
    if not 0 <= kind < len(eio_packet.packet_names):
        return f"there is no packet type {kind}"
    return None


class _CheckedWebSocket(eio_aiohttp.WebSocket):
    """Engine.IO's websocket over aiohttp, which hands the library only frames it decodes, and
    whose handler ends the websocket alone whatever it meets."""

    async def wait(self):
        while True:
            frame = await super().wait()
            why = _undecodable(frame)
            if why is None:
                return frame
            logger.debug("Engine.IO frame %s dropped: %s", _shown(frame), why)

    async def __call__(self, environ):
        try:
            return await super().__call__(environ)
        except Exception as exc:
            if self._sock is None or not self._sock.prepared:
                raise  # not upgraded yet: an HTTP answer is still the answer
            logger.debug("Engine.IO websocket ended: %s: %s", type(exc).__name__, exc)
            await self._sock.close()
            return self._sock


class _CheckedBody:
    """A polling request's body as Engine.IO reads it, less the packets it cannot decode."""

    def __init__(self, content):
        self._content = content

    async def read(self, length):
        body = await self._content.read(length)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as exc:
            logger.debug("Engine.IO packets dropped: the request's body is not UTF-8 (%s)", exc)
            return b""
        if text.startswith("d="):  # JSONP: the packets are the form's field "d"
            text = urllib.parse.parse_qs(text).get("d", [""])[0]
        packets = text.split("\x1e") if text else []
        kept = [each for each in packets if _undecodable(each) is None]
        most = eio_payload.Payload.max_decode_packets
        if len(kept) != len(packets) or len(kept) > most:
            dropped = [_shown(each) for each in packets if _undecodable(each) is not None]
            logger.debug("Engine.IO packets dropped: %s of %s (%s)", len(packets) - len(kept[:most]),
                         len(packets), ", ".join(dropped) or f"more than {most}")
        return "\x1e".join(kept[:most]).encode("utf-8")


def _checked_request(translate):
    def translate_request(request):
        environ = translate(request)
        environ["wsgi.input"] = _CheckedBody(environ["wsgi.input"])
        return environ

    return translate_request


class LiveEngineServer(engineio.AsyncServer):
    """``engineio.AsyncServer`` that passes on only the packets it can decode."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # The driver's table is the module's own, shared by every server: this one gets a copy.
        self._async = dict(self._async, websocket=_CheckedWebSocket,
                           translate_request=_checked_request(self._async["translate_request"]))


class LiveSocketServer(socketio.AsyncServer):
    """``socketio.AsyncServer`` whose handling of a browser's packets never fails unseen."""

    def _engineio_server_class(self):
        return LiveEngineServer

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
