"""Benchmark of one large XML token in a report: the load of "xunit.xml" and "ResultsDetails.xml"
whose one attribute is 16 MB long, ours (`get_root` of the xUnit and the legacy XML readers)
against the element tree's own `ElementTree.parse` of the file, which feeds the interpreter's
expat (2.5.0) 64 KiB at a time, so that it scans the unfinished token again for every block.
The limit: the element tree's parser fed the whole file at once. Ours is then timed once more
with a 64 MB token (the peer would take minutes there).

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_large_token.py
after ./run dev.
"""

import pathlib
import tempfile
import time
from xml.etree import ElementTree

from torvane.log.commands.parser.xml_reader import LedraXMLResultParser
from torvane.log.commands.parser.xunit_reader import XunitReader

URI = LedraXMLResultParser.NS["x"]


class Arch:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir / "run.zip"
        self.results = None


def write_reports(directory, size):
    big = b"x" * size
    (directory / "xunit.xml").write_bytes(
        b'<testsuite name="S"><testcase name="t" big="' + big + b'"/></testsuite>')
    (directory / "ResultsDetails.xml").write_bytes(
        f'<report xmlns="{URI}"><testsuite><initinfo><name big="'.encode() + big
        + b'">n</name></initinfo></testsuite></report>')


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def whole_feed(path):
    parser = ElementTree.XMLParser()
    parser.feed(path.read_bytes())
    return parser.close()


def main():
    with tempfile.TemporaryDirectory() as d:
        directory = pathlib.Path(d)
        readers = {"xunit.xml": XunitReader, "ResultsDetails.xml": LedraXMLResultParser}
        write_reports(directory, 16 << 20)
        for name, reader in readers.items():
            path = directory / name
            ours = timed(reader(Arch(directory)).get_root)
            peer = timed(lambda: ElementTree.parse(path))
            limit = timed(lambda: whole_feed(path))
            print(f"{name} with a 16 MB attribute: ours {ours:.2f} s, peer {peer:.2f} s, "
                  f"limit {limit:.2f} s, ratio ours/peer {ours / peer:.3f}")
        write_reports(directory, 64 << 20)
        for name, reader in readers.items():
            ours = timed(reader(Arch(directory)).get_root)
            limit = timed(lambda: whole_feed(directory / name))
            print(f"{name} with a 64 MB attribute: ours {ours:.2f} s, limit {limit:.2f} s")


if __name__ == "__main__":
    main()
