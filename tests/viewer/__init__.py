"""Tests of the logs command, archive discovery and registry, and the viewer server.

A package, so that its conftest and helper modules do not shadow those of other test areas
(plain `import conftest` would otherwise find whichever test folder is first on sys.path)."""
