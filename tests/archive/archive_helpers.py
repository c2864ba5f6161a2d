"""Helpers of the archive tests: zips built in code and stand-in readers."""

import zipfile


def build_zip(path, members):
    """Writes a zip whose members are {name: text or bytes}; names ending in "/" are folders."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members.items():
            if name.endswith("/"):
                zf.writestr(zipfile.ZipInfo(name), b"")
            else:
                zf.writestr(name, data)
    return path


class FakeReader:
    """A reader that records what it saw and succeeds, in place of a real one."""

    seen = []

    def __init__(self, archive, **kwargs):
        self.archive = archive
        self.kwargs = kwargs
        self.results = {}

    async def parse(self):
        report = self.archive.dir / self.REPORT
        text = report.read_text()
        FakeReader.seen.append((type(self).__name__, text))
        self.results = {"meta": {"report": self.REPORT, "text": text}}
        return self


def reader_class(name, report, fail=False, exc=ValueError):
    async def parse(self):
        if fail:
            raise exc(f"{name} cannot read {report}")
        return await FakeReader.parse(self)

    return type(name, (FakeReader,), {"REPORT": report, "parse": parse})
