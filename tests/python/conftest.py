import os
import sys

import pytest

# The tests run against one build's module: XQ_MODULE_DIR names the directory
# holding _xq_moe_C*.so (scripts/test.sh sets it per build), XQ_BUILD_DIR the
# build tree, whose python-sim/ holds the same module linked against the CUDA
# runtime stand-in.
_module_dir = os.environ.get("XQ_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, os.path.abspath(_module_dir))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import xq_testlib  # noqa: E402  (needs the path above)


def pytest_report_header(config):
    return f"xq: XQ_TEST_SEED={xq_testlib.SEED} XQ_MODULE_DIR={_module_dir or '(sys.path)'}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        report.sections.append(("xq", f"rerun with XQ_TEST_SEED={xq_testlib.SEED}"))


@pytest.fixture(scope="session")
def xq():
    import _xq_moe_C
    return _xq_moe_C


@pytest.fixture
def rng(request):
    return xq_testlib.rng_for(request.node.nodeid)


@pytest.fixture(scope="session")
def sim_module_dir():
    """The module built over the CUDA runtime stand-in; its tests run in a
    subprocess, since one process can load only one _xq_moe_C."""
    path = xq_testlib.sim_module_dir()
    if path is None:
        pytest.skip("no module over the CUDA stand-in: set XQ_BUILD_DIR to a build tree "
                    "with tests on (it builds python-sim/_xq_moe_C*.so)")
    return path
