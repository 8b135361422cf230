"""Helpers shared by the tests: seeding, locating the builds, running a check
in a fresh interpreter against a chosen build of the module."""
import glob
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np

SEED = int(os.environ.get("XQ_TEST_SEED", "20261212"))
HERE = os.path.dirname(os.path.abspath(__file__))


def rng_for(name):
    """One generator per test, derived from the session seed and the test's
    name, so a test's inputs do not depend on which tests ran before it."""
    return np.random.default_rng([SEED, zlib.crc32(name.encode())])


def module_dir():
    """Directory of the module under test (the interpreter's own path when
    XQ_MODULE_DIR is unset)."""
    d = os.environ.get("XQ_MODULE_DIR")
    if d:
        return os.path.abspath(d)
    import _xq_moe_C
    return os.path.dirname(os.path.abspath(_xq_moe_C.__file__))


def sim_module_dir():
    build = os.environ.get("XQ_BUILD_DIR")
    if not build:
        return None
    d = os.path.join(os.path.abspath(build), "python-sim")
    return d if glob.glob(os.path.join(d, "_xq_moe_C*.so")) else None


def run_python(mod_dir, code, env=None, timeout=600, check=True):
    """Runs `code` in a fresh interpreter whose first import path is `mod_dir`
    (then this directory, for xq_testlib). Returns the CompletedProcess; with
    check, a non-zero exit fails with the child's output."""
    prelude = (f"import sys\nsys.path[:0] = [{mod_dir!r}, {HERE!r}]\n")
    full_env = dict(os.environ)
    full_env["XQ_TEST_SEED"] = str(SEED)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, env=full_env, timeout=timeout,
                          cwd=HERE)
    if check and proc.returncode != 0:
        raise AssertionError(f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout}"
                             f"\n--- stderr\n{proc.stderr}")
    return proc
