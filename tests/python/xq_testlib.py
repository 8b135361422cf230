"""Helpers shared by the tests: seeding, locating the builds, running a check
in a fresh interpreter against a chosen build of the module."""
import glob
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np

# The module's public names, in registration order.
CLASSES = [
    "MOEConfigV2", "EmbeddingConfigV2", "XQEmbedding",
    "MOE_BF16", "MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4",
    "MOE_FP16", "MOE_FP8_FP16", "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16",
]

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


def build_isa():
    """XQ_ISA of the build whose module is under test, from its CMake cache
    (the module lies in <build>/python); None when it cannot be told."""
    try:
        d = module_dir()
    except ImportError:
        return None
    for cache in (os.path.join(d, "..", "CMakeCache.txt"),
                  os.path.join(os.environ.get("XQ_BUILD_DIR", "/nonexistent"), "CMakeCache.txt")):
        if os.path.exists(cache):
            for line in open(cache):
                if line.startswith("XQ_ISA:"):
                    return line.strip().split("=", 1)[1]
    return None


def single_row_step(fmt):
    """How the build under test sums a product of exactly one row (see
    moe_reference.chain_matmul): two chains over alternate inputs (1) or input
    pairs (2, the packed 4-bit formats) in the AVX2 build, one chain (0) in the
    AVX-512 build."""
    isa = build_isa()
    if isa is None:
        import pytest
        pytest.skip("the build under test is unknown (set XQ_MODULE_DIR or XQ_BUILD_DIR to a build tree's): "
                    "its summation order cannot be modelled")
    if isa != "avx2":
        return 0
    return 2 if fmt in ("wna16", "nvfp4", "mxfp4") else 1


# ---------------------------------------------------------------- engines

import moe_reference as ref  # noqa: E402

# Engine classes by activation: 16-bit weights of the same type as the rows.
ACT_OF_CLASS = {"MOE_BF16": "bf16", "MOE_FP16": "fp16"}


def small_cfg(xq, **fields):
    """A layer small enough to build in milliseconds, with the GPU buffer pool
    off (it needs a GPU). Keyword arguments override fields."""
    cfg = xq.MOEConfigV2()
    base = dict(expert_num=6, top_k=4, hidden_size=128, intermediate_size=192,
                max_num_seqs=4, group_max_len=8, has_gate_proj=False, use_gpu_prefill=False)
    base.update(fields)
    for name, value in base.items():
        setattr(cfg, name, value)
    return cfg


def to_storage(values, act):
    """fp32 values -> 16-bit storage of the activation type (BF16 bits in
    uint16, or float16)."""
    if act == "bf16":
        return ref.f32_to_bf16_bits(values)
    return np.asarray(values, np.float32).astype(np.float16)


class LayerData:
    """Weights, in the caller's layout, and their reference view."""

    def __init__(self, rng, cfg, act, scale=1.0):
        E, H, I = cfg.expert_num, cfg.hidden_size, cfg.intermediate_size
        P = 2 if cfg.has_gate_proj else 1
        self.act = act
        self.w13 = to_storage(rng.normal(0, scale * H ** -0.5, (E, P, I, H)), act)
        self.w2 = to_storage(rng.normal(0, scale * I ** -0.5, (E, H, I)), act)
        self.layer = ref.Layer(cfg, self.w13, self.w2, act, single_row_step(act))

    def build(self, cls, cfg, **kw):
        return cls(cfg, self.w13.ctypes.data, self.w2.ctypes.data, **kw)


def routing(rng, qlen, k, expert_num, empty=0.0, repeat=0.0, out_of_range=0.0):
    """(ids, weights): random experts per slot; with the given probabilities a
    slot is empty (-1, its weight NaN: it must never be read), repeats the
    token's previous expert, or names an expert outside [0, expert_num)."""
    ids = rng.integers(0, expert_num, (qlen, k)).astype(np.int32)
    w = rng.uniform(-1.0, 1.0, (qlen, k)).astype(np.float32)
    r = rng.uniform(size=(qlen, k))
    rep = (r < repeat) & (np.arange(k) > 0)
    ids[rep] = ids[:, :-1][rep[:, 1:]] if k > 1 else ids[rep]
    oor = (r >= repeat) & (r < repeat + out_of_range)
    ids[oor] = rng.choice([expert_num, expert_num + 5, -2, -100], oor.sum())
    emp = (r >= repeat + out_of_range) & (r < repeat + out_of_range + empty)
    ids[emp] = -1
    w[ids < 0] = np.nan
    w[ids >= expert_num] = np.nan
    return np.ascontiguousarray(ids), np.ascontiguousarray(w)


def rows(rng, qlen, hidden, act, scale=1.0):
    return to_storage(rng.normal(0, scale, (qlen, hidden)), act)


def prefill(engine, k, ids, weights, x, hidden):
    out = np.full((ids.shape[0], hidden), np.nan, np.float32)
    engine.cpu_prefill(ids.shape[0], k, ids.ctypes.data, weights.ctypes.data, x.ctypes.data,
                       out.ctypes.data)
    return out


def assert_bits_equal(got, want, what=""):
    got = np.asarray(got, np.float32)
    want = np.asarray(want, np.float32)
    assert got.shape == want.shape
    diff = got.view(np.uint32) != want.view(np.uint32)
    if diff.any():
        t, j = np.argwhere(diff)[0]
        raise AssertionError(f"{what}: {diff.sum()} of {diff.size} values differ; first at "
                             f"[{t}, {j}]: got {got[t, j]!r}, want {want[t, j]!r}")


def assert_within(got, want, bound, what=""):
    err = np.abs(np.asarray(got, np.float64) - want)
    bad = ~(err <= bound)
    if bad.any():
        t, j = np.argwhere(bad)[0]
        raise AssertionError(f"{what}: {bad.sum()} values outside the bound; first at [{t}, {j}]:"
                             f" got {got[t, j]!r}, want {want[t, j]!r}, bound {bound[t, j]:.3g}")
