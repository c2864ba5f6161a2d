"""A stand-in for the run archive's ``Archive``, as the results model uses it.

It carries exactly what the results model touches: ``file``, ``dir``, ``results``,
``extract_archive()`` and the paged reads ``read_bytes`` / ``read_lines``, with the archive's
documented behaviour (unpack once, reads that first unpack, byte positions with character
reads, ``readlines`` with a size hint). The tests use the real ``Archive`` instead whenever it
can be imported.
"""

import asyncio
import locale
import os
import pathlib
import tempfile
import zipfile

import aiofiles


def _default_encoding():
    # What open() takes when no encoding is named, looked up per call (tests replace it).
    return locale.getpreferredencoding(False)


class ArchiveDouble:
    def __init__(self, archive, unzip_dir=None):
        self.file = archive
        self.results = None
        self._uncompressed = False
        self.extract_calls = 0
        if unzip_dir is None:
            self._tmpdir = tempfile.TemporaryDirectory(prefix="torvane.logviewer.")
            self.dir = pathlib.Path(self._tmpdir.name)
        else:
            self._tmpdir = None
            self.dir = pathlib.Path(unzip_dir) / pathlib.Path(archive).stem
            self.dir.mkdir(parents=True, exist_ok=True)

    def _unzip(self):
        with zipfile.ZipFile(self.file) as zf:
            zf.extractall(self.dir)

    async def extract_archive(self):
        self.extract_calls += 1
        if self._uncompressed:
            return None
        await asyncio.get_running_loop().run_in_executor(None, self._unzip)
        self._uncompressed = True
        return None

    async def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
        if not self._uncompressed:
            await self.extract_archive()
        if log_size <= 0:
            log_size = os.path.getsize(logfile)
        if offset >= log_size:
            return {"count": log_size, "file_content": ""}
        async with aiofiles.open(logfile, "r", encoding=_default_encoding(), newline="\n") as f:
            await f.seek(log_start + offset)
            if offset == 0 and limit == 0:
                content = await f.read(log_size)
            else:
                if offset + limit > log_size:
                    limit = log_size - offset
                content = await f.read(limit)
        return {"count": log_size, "file_content": content}

    async def read_lines(self, logfile, offset=None, limit=None, log_start=0, log_size=-1):
        if not self._uncompressed:
            await self.extract_archive()
        async with aiofiles.open(logfile, "r", encoding=_default_encoding(), newline="\n") as f:
            await f.seek(log_start)
            lines = await f.readlines(log_size)
        if offset is None and limit is None:
            return {"count": len(lines), "file_content": "".join(lines)}
        return {"count": len(lines), "file_content": "".join(lines[offset : offset + limit])}

    async def close(self):
        if self._tmpdir is not None:
            self._tmpdir.cleanup()
            self.dir = None
            self.results = None
