import importlib
import shutil
import subprocess
import sys

import pytest

import xq_testlib


def test_module_doc_and_reimport():
    mod = importlib.import_module("_xq_moe_C")
    assert mod.__doc__ == "MOE V2 (Mixture of Experts) bindings"
    del sys.modules["_xq_moe_C"]
    again = importlib.import_module("_xq_moe_C")
    assert again is mod


# What an import on an emulated CPU does, per build: the instructions the
# refusal names as missing, or None when the module imports. qemu's CPU models
# report no AVX-512 at all, so the AVX-512 build is refused on each of them.
EMULATED_IMPORTS = [
    ("Haswell", "avx512", "avx512f, avx512bw, avx512dq, avx512vl"),
    ("Haswell", "avx2", None),
    ("IvyBridge", "avx2", "avx2, fma"),
    ("SandyBridge", "avx2", "avx2, fma, f16c"),
    ("SandyBridge", "avx512", "avx2, fma, f16c, avx512f, avx512bw, avx512dq, avx512vl"),
]

# Run by the child: the refusal's text, or the module's public names.
IMPORT_ON_EMULATED_CPU = """
try:
    import _xq_moe_C
except ImportError as e:
    print("refused:", e)
else:
    print("imported:", *[n for n in dir(_xq_moe_C) if not n.startswith("_")])
"""


@pytest.mark.parametrize("cpu, isa, missing", EMULATED_IMPORTS,
                         ids=[f"{c}-{i}" for c, i, _ in EMULATED_IMPORTS])
def test_import_on_a_cpu_without_the_build_isa(cpu, isa, missing):
    # A CPU without the build's instruction set gets an ImportError naming
    # what it lacks, not SIGILL from code the import ran before checking.
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("qemu-x86_64 (qemu-user) is not installed: no emulated CPU to import on")
    build = xq_testlib.build_isa()
    if build is None:
        pytest.skip("the build under test is unknown (set XQ_MODULE_DIR or XQ_BUILD_DIR to a build tree's)")
    if build != isa:
        pytest.skip(f"a case of the {isa} build; the build under test is {build}")
    code = f"import sys\nsys.path.insert(0, {xq_testlib.module_dir()!r})\n" + IMPORT_ON_EMULATED_CPU
    proc = subprocess.run([qemu, "-cpu", cpu, sys.executable, "-c", code],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"import on {cpu} ended with {proc.returncode}\n{proc.stdout}{proc.stderr}"
    if missing is None:
        assert proc.stdout.split() == ["imported:"] + sorted(xq_testlib.CLASSES), proc.stdout
        return
    built_for = {"avx512": "AVX-512", "avx2": "AVX2"}[isa]
    assert proc.stdout.startswith(
        f"refused: _xq_moe_C was built for {built_for} and this CPU lacks {missing} "), proc.stdout
    # The AVX2 build is the way out only for a CPU that runs it.
    assert ("Build the AVX2 module for this CPU: XQ_ISA=avx2 pip install ." in proc.stdout) == (
        isa == "avx512" and "avx2" not in missing), proc.stdout
