"""The stream paths and the pinning, through the module built over the CUDA
runtime stand-in (python-sim/ of the build tree). One process can load only
one _xq_moe_C, and these checks need a fresh backend and a clean stand-in, so
each runs in a child interpreter; the checks themselves are in
sim_checks.py."""
import pytest

import xq_testlib as lib

CHECKS = [
    "decode_matches_prefill",
    "decode_is_queued_in_stream_order",
    "decode_refusals_queue_nothing",
    "type_buffers_follow_the_live_engines",
    "gpu_pool_lifecycle_and_failed_construction",
    "embedding_table",
]


@pytest.mark.parametrize("check", CHECKS)
def test_through_the_cuda_stand_in(sim_module_dir, check):
    lib.run_python(sim_module_dir, f"import sim_checks\nsim_checks.{check}()\nprint('ok')\n")
