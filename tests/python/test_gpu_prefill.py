"""gpu_prefill from Python.

Over the CUDA runtime stand-in (the python-sim module, every launch run on
the host): all ten classes against the independent oracle and against
cpu_prefill, and the failures (gpu_prefill_checks.py, each in a child).

With the real CUDA runtime on this machine (no GPU, no driver): the refusals
before any CUDA call, and the pool's error at construction.

On a machine with a GPU: the same oracle for every class, run on the device
(skipped here)."""
import ctypes
import os

import numpy as np
import pytest

import gpu_prefill_oracle as oracle
import xq_testlib as lib

K = 4


def _sim(sim_module_dir, check):
    env = {"XQ_MODULE_DIR": sim_module_dir}
    return lib.run_python(sim_module_dir, f"import gpu_prefill_checks as c\nc.{check}()\n", env=env)


def test_every_class_matches_the_oracle_over_the_stand_in(sim_module_dir):
    _sim(sim_module_dir, "every_engine_type_matches_the_oracle")


def test_scale_grids_over_the_stand_in(sim_module_dir):
    """The grids the dequantisation reads match the oracle; the others are
    refused before anything runs."""
    _sim(sim_module_dir, "served_scale_grids_match_the_oracle")
    _sim(sim_module_dir, "unreadable_scale_grids_are_refused")


def test_failures_raise_and_free_the_lease_over_the_stand_in(sim_module_dir):
    proc = _sim(sim_module_dir, "failures_raise_and_free_the_lease")
    # The lines that go with the raised errors: the builder's and the
    # runner's on standard output, the final synchronisation's on standard error.
    assert "GroupedGemmRunner: no bfloat16 tensor-core instructions on SM version 75\n" in proc.stdout, proc.stdout
    assert "Gate GEMM failed: 5\n" in proc.stdout, proc.stdout
    assert "After gpu_prefill, stream sync failed: " in proc.stderr, proc.stderr


# ---------------------------------------------------------------- the real runtime here

def test_unallocated_pool_is_refused_before_any_cuda_call(xq, rng):
    """With GPU prefill off for the type's first engine, gpu_prefill raises
    (naming the class), again on a second call, without touching a buffer:
    all the addresses are invalid and nothing reads them."""
    for name in ("MOE_BF16", "MOE_NVFP4_FP16"):
        cfg = oracle.layer_cfg(xq, name, False, use_gpu_prefill=False)
        engine = oracle.GpuLayer(rng, cfg, name).build(getattr(xq, name))
        for _ in range(2):
            with pytest.raises(RuntimeError, match=f"{name}: the GPU buffer pool is not allocated"):
                engine.gpu_prefill(-1, -1, -1, -1, 1, K, 0)
        del engine


def test_engines_with_gpu_prefill_raise_the_pools_error(xq, rng):
    cfg = oracle.layer_cfg(xq, "MOE_FP8", False)
    assert cfg.use_gpu_prefill
    layer = oracle.GpuLayer(rng, cfg, "MOE_FP8")
    with pytest.raises(RuntimeError, match="^CUDA error at csrc/cuda/moe_v2_gpu_memory:[0-9]+ - "):
        layer.build(xq.MOE_FP8)


# ---------------------------------------------------------------- a real GPU

class Cudart:
    """The CUDA runtime's shared library, for device buffers and a stream."""

    def __init__(self):
        home = os.environ.get("CUDA_HOME", "/usr/local/cuda")
        self.lib = ctypes.CDLL(os.path.join(home, "lib64", "libcudart.so"))
        count = ctypes.c_int(0)
        err = self.lib.cudaGetDeviceCount(ctypes.byref(count))
        self.devices = count.value if err == 0 else 0
        self.error = err

    def check(self, err, what):
        if err != 0:
            raise RuntimeError(f"{what}: CUDA error {err}")

    def to_device(self, array):
        array = np.ascontiguousarray(array)
        p = ctypes.c_void_p()
        self.check(self.lib.cudaMalloc(ctypes.byref(p), ctypes.c_size_t(max(array.nbytes, 1))), "cudaMalloc")
        self.check(self.lib.cudaMemcpy(p, array.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(array.nbytes), 1),
                   "cudaMemcpy")
        return p.value

    def to_host(self, ptr, like):
        out = np.empty_like(like)
        self.check(self.lib.cudaMemcpy(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_void_p(ptr),
                                       ctypes.c_size_t(out.nbytes), 2), "cudaMemcpy")
        return out

    def free(self, ptr):
        self.lib.cudaFree(ctypes.c_void_p(ptr))

    def stream(self):
        s = ctypes.c_void_p()
        self.check(self.lib.cudaStreamCreate(ctypes.byref(s)), "cudaStreamCreate")
        return s.value


def cuda_device():
    try:
        rt = Cudart()
    except OSError as ex:
        pytest.skip(f"no CUDA runtime library to drive a GPU ({ex})")
    if rt.devices == 0:
        pytest.skip(f"no CUDA device (cudaGetDeviceCount returned error {rt.error})")
    return rt


@pytest.mark.parametrize("name", oracle.CLASSES)
@pytest.mark.parametrize("gated", [False, True], ids=["relu2", "silu"])
def test_gpu_prefill_on_a_real_gpu_matches_the_oracle(xq, rng, name, gated):
    """On a device the sums run in the tensor cores' order and exp and
    division are approximate, so the output is checked against the oracle
    within device_bound: the distance each of the two from the float64 layer
    can have (16-bit roundings and fp32 sums in any order)."""
    rt = cuda_device()
    import gpu_prefill_checks as checks  # the stand-in's routings serve here too
    cfg = oracle.layer_cfg(xq, name, gated)
    layer = oracle.GpuLayer(rng, cfg, name)
    engine = layer.build(getattr(xq, name))
    stream = rt.stream()
    for rname, ids, w in checks.routings(rng):
        x = lib.rows(rng, ids.shape[0], cfg.hidden_size, layer.act)
        out_init = checks.nan_rows(ids.shape[0], cfg.hidden_size, layer.act)
        bufs = [rt.to_device(a) for a in (x, out_init, ids, w)]
        engine.gpu_prefill(bufs[0], bufs[1], bufs[2], bufs[3], ids.shape[0], K, stream)
        got = oracle.ref.widen(rt.to_host(bufs[1], out_init), layer.act)
        want = oracle.forward(layer, ids, w, x)
        if want is None:
            assert np.isnan(got).all(), rname
        else:
            lib.assert_within(got, want.astype(np.float64), oracle.device_bound(layer, ids, w, x), f"{name} {rname}")
        for b in bufs:
            rt.free(b)
