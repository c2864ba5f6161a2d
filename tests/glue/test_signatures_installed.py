"""Every public function and method of every installed compiled module shows its parameters."""

import json
import subprocess
import sys


# Run in a fresh interpreter: importing some modules configures the process's logging.
WALK = r'''
import importlib, importlib.machinery, inspect, json, os, sys, types
import torvane

def extension_modules():
    root = os.path.dirname(torvane.__file__)
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                if name.endswith(suffix):
                    rel = os.path.relpath(os.path.join(folder, name[: -len(suffix)]), root)
                    yield "torvane." + rel.replace(os.sep, ".")
                    break

def callables(m):
    for name, obj in sorted(vars(m).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != m.__name__:
            continue
        if not isinstance(obj, type):
            yield name, obj
            continue
        for key, member in vars(obj).items():
            if key.startswith("_") and key != "__init__":
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if callable(member) and not isinstance(member, type):
                yield "%s.%s" % (name, key), member

seen, failures = [], []
for module in extension_modules():
    m = importlib.import_module(module)
    for name, fn in callables(m):
        where = "%s.%s" % (module, name)
        seen.append(where)
        try:
            inspect.signature(fn)
            # A compiled coroutine function otherwise shows the (*args, **kwargs) of the code
            # object that marks it as one.
            if type(fn).__module__ == "torvane.glue" and fn.__signature__ is None:
                raise ValueError("no declared signature")
        except (ValueError, TypeError, AttributeError) as e:
            failures.append("%s: %s" % (where, e))
print(json.dumps({"seen": seen, "failures": failures}))
'''


def test_every_public_compiled_function_shows_its_parameters(tmp_path):
    """Every public function and method of every installed compiled module declares its
    parameters: py::arg names (with defaults) for pybind11 bodies, `glue::fast(f, "(self, x)")`,
    `glue::raw(f, "(...)")` or FunctionInfo's `signature` otherwise. Only a method whose one
    parameter is `self`, and a function without parameters, need no declaration."""
    out = subprocess.run([sys.executable, "-c", WALK], capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    assert "torvane.log.threnn.TaskLogHandler.changeFile" in report["seen"]
    assert report["failures"] == []
