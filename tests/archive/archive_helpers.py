"""Helpers of the archive tests: zips built in code, stand-in readers, and zipfile's own
extraction to compare with."""

import os
import stat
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


def tree(root):
    """Everything below root: folders, and files with their bytes and permission bits."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            assert not stat.S_ISLNK(st.st_mode), rel
            if stat.S_ISDIR(st.st_mode):
                found[rel] = "dir"
            else:
                with open(full, "rb") as f:
                    found[rel] = (f.read(), stat.S_IMODE(st.st_mode))
    return found


def zipfile_reference(zpath, out):
    """zipfile's own extraction: the tree it leaves, or the error it raises."""
    out.mkdir()
    try:
        with zipfile.ZipFile(zpath) as zf:
            zf.extractall(out)
    except Exception as exc:  # noqa: BLE001 - the error itself is what we compare
        return exc
    return tree(out)
