"""The module itself: its contents, re-import, and the interpreter check."""
import importlib
import inspect
import sys

import pytest

import xq_testlib

CLASSES = xq_testlib.CLASSES


def test_public_names_are_the_thirteen_classes(xq):
    public = [n for n in vars(xq) if not n.startswith("_")]
    assert public == CLASSES  # registration order, nothing else
    assert all(inspect.isclass(getattr(xq, n)) for n in CLASSES)
    assert xq.__doc__ == "MOE V2 (Mixture of Experts) bindings"


def test_reimport_gives_the_same_module_and_classes(xq):
    classes = {n: getattr(xq, n) for n in CLASSES}
    del sys.modules["_xq_moe_C"]
    try:
        again = importlib.import_module("_xq_moe_C")
    finally:
        sys.modules["_xq_moe_C"] = xq
    assert again is xq
    assert {n: getattr(again, n) for n in CLASSES} == classes


@pytest.mark.parametrize("version", ["3.13.1 (main) [GCC]", "3.120 (main) [GCC]", "2.7.18"])
def test_other_interpreter_versions_are_refused(version):
    # The interpreter's version string lives in a static buffer that
    # Py_GetVersion fills once; overwrite it before the import.
    proc = xq_testlib.run_python(xq_testlib.module_dir(), f"""
        import ctypes
        get = ctypes.pythonapi.Py_GetVersion
        get.restype = ctypes.c_void_p
        ctypes.memmove(get(), {version.encode()!r} + b"\\0", {len(version) + 1})
        try:
            import _xq_moe_C
        except ImportError as e:
            print(e)
        else:
            print("imported")
        """)
    want = ("Python version mismatch: module was compiled for Python 3.12, but the "
            f"interpreter version is incompatible: {version}.")
    assert proc.stdout.strip() == want


def test_a_later_patch_release_is_accepted():
    proc = xq_testlib.run_python(xq_testlib.module_dir(), """
        import ctypes
        get = ctypes.pythonapi.Py_GetVersion
        get.restype = ctypes.c_void_p
        ctypes.memmove(get(), b"3.12.99 (main) [GCC]\\0", 21)
        import _xq_moe_C
        print(_xq_moe_C.__doc__)
        """)
    assert proc.stdout.strip() == "MOE V2 (Mixture of Experts) bindings"


def test_only_the_init_function_is_exported(xq):
    import shutil
    import subprocess
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", xq.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__xq_moe_C"]


def test_sub_interpreters_are_refused():
    # The module declares no support for multiple interpreters: its classes
    # and pybind11's state live in the main interpreter only.
    # A sub-interpreter builds its own sys.path: point it at the build under
    # test through the environment.
    mod_dir = xq_testlib.module_dir()
    proc = xq_testlib.run_python(mod_dir, """
        try:
            import _xxsubinterpreters as sub
        except ImportError:
            print("no sub-interpreters")
        else:
            i = sub.create()
            try:
                sub.run_string(i, "import _xq_moe_C")
            except Exception as e:
                print(e)
            finally:
                sub.destroy(i)
        """, env={"PYTHONPATH": mod_dir})
    out = proc.stdout.strip()
    if out == "no sub-interpreters":
        pytest.skip("this interpreter has no _xxsubinterpreters")
    assert "does not support loading in subinterpreters" in out
