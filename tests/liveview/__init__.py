"""Tests of the live-view server: a real socket.io server and clients on 127.0.0.1.

A package, so that its conftest and helper modules do not shadow those of other test areas."""
