import os
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from parser_support import archive_class, run  # noqa: E402

from torvane.log.commands.parser.base_parser import BaseResultsParser  # noqa: E402


@pytest.fixture
def make_archive(tmp_path):
    """make_archive({name: text-or-bytes}, meta=None) -> an archive whose zip holds the files,
    with a results reader holding a record with that job information."""
    def make(files, meta=None, scripts=None, name="run.zip"):
        zip_path = tmp_path / name
        with zipfile.ZipFile(zip_path, "w") as zf:
            for member, data in files.items():
                zf.writestr(member, data.encode() if isinstance(data, str) else data)
        (tmp_path / "cache").mkdir(exist_ok=True)
        archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")
        reader = BaseResultsParser(archive)
        reader.results = {"meta": dict(meta or {}), "scripts": scripts or [], "summary": {}}
        archive.results = reader
        return archive

    return make


@pytest.fixture
def unpacked(make_archive):
    """unpacked({name: text}) -> an archive already unpacked."""

    def make(files, meta=None):
        archive = make_archive(files, meta)
        run(archive.extract_archive())
        return archive

    return make


