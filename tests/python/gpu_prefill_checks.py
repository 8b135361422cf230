"""gpu_prefill through the module built over the CUDA runtime stand-in, where
every launch of the module's GPU code (the grouped GEMM's included) runs on
the host in stream order. Each check runs in a fresh child interpreter
(test_gpu_prefill.py): one process loads one _xq_moe_C, and the checks need a
clean stand-in."""
import numpy as np

import _xq_moe_C as xq
import gpu_prefill_oracle as oracle
import xq_testlib as lib
from sim_runtime import Sim

K = 4  # experts per token
E = 6


def routings(rng):
    """(name, ids, weights) of the checked batches; weights of pairs that name
    no expert are NaN, so reading one shows."""
    # Expert 0: 8 pairs, 1: 5, 2: none, 3: 10, 4: none, 5: 4; repeats within a
    # token, -1 slots, ids out of range (6, -2) and a token with no expert.
    mixed = np.array([[0, 0, 1, -1],
                      [0, 3, -1, 6],
                      [-1, -1, -1, -1],
                      [0, 1, 3, 5],
                      [3, 0, 1, 3],
                      [0, 3, 5, 1],
                      [3, 3, -1, -2],
                      [0, 5, 3, 3],
                      [1, 3, 5, 0]], np.int32)
    counts = [int((mixed == e).sum()) for e in range(E)]
    assert counts == [8, 5, 0, 10, 0, 4], counts
    aligned = np.full((8, K), -1, np.int32)  # 8 rows each for experts 1 and 4: no padding
    aligned[:, 0], aligned[:, 2] = 1, 4
    out = []
    for name, ids in (("mixed", mixed), ("aligned", aligned)):
        w = rng.uniform(-1.0, 1.0, ids.shape).astype(np.float32)
        w[(ids < 0) | (ids >= E)] = np.nan
        out.append((name, ids, w))
    ids, w = lib.routing(rng, 13, K, E, empty=0.2, repeat=0.2, out_of_range=0.1)
    out.append(("random", ids, w))
    none = np.full((3, K), -1, np.int32)
    none[1, 2] = E  # out of range: still no expert
    out.append(("none", none, np.full(none.shape, np.nan, np.float32)))
    return out


def nan_rows(qlen, hidden, act):
    return lib.to_storage(np.full((qlen, hidden), np.nan, np.float32), act)


class Call:
    """Device buffers of one gpu_prefill call on the stand-in."""

    def __init__(self, sim, x, ids, w, act):
        self.sim, self.act = sim, act
        self.qlen, self.hidden = x.shape
        self.out_init = nan_rows(self.qlen, self.hidden, act)
        self.bufs = [sim.to_device(a) for a in (x, self.out_init, ids, w)]

    def run(self, engine, stream, k=K, qlen=None):
        x, out, ids, w = self.bufs
        engine.gpu_prefill(x, out, ids, w, self.qlen if qlen is None else qlen, k, stream)

    def output(self):
        raw = self.sim.peek(self.bufs[1], (self.qlen, self.hidden), self.out_init.dtype)
        return oracle.ref.widen(raw, self.act)

    def free(self):
        for b in self.bufs:
            self.sim.free(b)


ACTIVATIONS = [("relu2", False, {}),
               ("silu", True, dict(activation_type=0)),
               ("swigluoai", True, dict(activation_type=1, swiglu_limit=7.0))]


def every_engine_type_matches_the_oracle():
    """All ten classes, three activations, four routings: the output equals the
    oracle (bit for bit for the squared ReLU, within gated_tolerance for the
    gated activations), agrees with cpu_prefill of the same engine within
    agreement_bound, and a call where no id names an expert leaves the output
    untouched."""
    sim = Sim()
    stream = sim.stream()
    for name in oracle.CLASSES:
        for act_name, gated, fields in ACTIVATIONS:
            rng = lib.rng_for(f"gpu_prefill {name} {act_name}")
            cfg = oracle.layer_cfg(xq, name, gated, **fields)
            layer = oracle.GpuLayer(rng, cfg, name)
            engine = layer.build(getattr(xq, name))
            for rname, ids, w in routings(rng):
                what = f"{name} {act_name} {rname}"
                x = lib.rows(rng, ids.shape[0], cfg.hidden_size, layer.act)
                call = Call(sim, x, ids, w, layer.act)
                call.run(engine, stream)
                got = call.output()
                want = oracle.forward(layer, ids, w, x)
                if want is None:
                    assert np.isnan(got).all(), f"{what}: an output without used experts was written"
                    call.free()
                    continue
                assert not np.isnan(got).any(), f"{what}: rows left unwritten"
                if cfg.has_gate_proj:
                    lib.assert_within(got, want.astype(np.float64), oracle.gated_tolerance(layer, ids, w, x), what)
                else:
                    lib.assert_bits_equal(got, want, what)
                try:
                    cpu = lib.prefill(engine, K, ids, w, x, cfg.hidden_size)
                except ValueError as ex:  # the AVX2 build's CPU paths serve no 4-bit format
                    assert "no 256-bit CPU kernels" in str(ex), str(ex)
                else:
                    lib.assert_within(got, cpu.astype(np.float64), oracle.agreement_bound(layer, ids, w, x),
                                      f"{what} vs cpu_prefill")
                call.free()
            del engine
    assert sim.device_allocations() == 0, "the pools outlived their engines"


def _bf16_call(sim, rng, cfg, ids=None):
    layer = oracle.GpuLayer(rng, cfg, "MOE_BF16")
    if ids is None:
        ids = np.array([[0, 1, 2, 3], [3, 2, -1, 0]], np.int32)
    w = np.ones(ids.shape, np.float32)
    x = lib.rows(rng, ids.shape[0], cfg.hidden_size, "bf16")
    return layer, Call(sim, x, ids, w, "bf16")


def _raises(f, kind, *fragments):
    try:
        f()
    except kind as ex:
        for frag in fragments:
            assert frag in str(ex), f"{frag!r} not in {str(ex)!r}"
        return str(ex)
    raise AssertionError(f"no {kind.__name__}")


def failures_raise_and_free_the_lease():
    """Every failure raises, and the next call of the type gets the pool (a
    call that kept the lease would hang the next one):
    - a pool that was never allocated: refused before any CUDA call;
    - the first copy failing: the CUDA error of csrc/cuda/moe_v2_gpu_prefill;
    - a failing upload after GPU work was queued: the caller's stream and the
      pool's eight streams are waited for before the error leaves;
    - a grouped GEMM status: its line on standard output, then RuntimeError;
    - the final synchronisation failing: its line on standard error, then
      RuntimeError;
    - an engine or batch larger than the pool: refused before any CUDA call;
    - quantised blocks other than 32 rows: ValueError."""
    sim = Sim()
    stream = sim.stream()
    rng = lib.rng_for("gpu_prefill failures")

    # Not allocated: the type's first engine had GPU prefill off.
    off = oracle.GpuLayer(rng, oracle.layer_cfg(xq, "MOE_FP16", False, use_gpu_prefill=False), "MOE_FP16")
    engine = off.build(xq.MOE_FP16)
    call = Call(sim, lib.rows(rng, 1, 256, "fp16"), np.zeros((1, K), np.int32), np.ones((1, K), np.float32), "fp16")
    sim.clear_log()
    for _ in range(2):
        _raises(lambda: call.run(engine, stream), RuntimeError, "MOE_FP16", "not allocated")
    assert sim.log() == [], sim.log()
    call.free()
    del engine

    cfg = oracle.layer_cfg(xq, "MOE_BF16", True)
    layer, call = _bf16_call(sim, rng, cfg)
    engine = layer.build(xq.MOE_BF16)
    sim.clear_log()
    call.run(engine, stream)
    good = call.output()
    log = sim.log()
    syncs = [op for op in log if op[0] == "cudaStreamSynchronize"]
    copies = [op for op in log if op[0] == "cudaMemcpyAsync"]
    first_upload = next(i for i, op in enumerate(copies) if op[1] != stream)

    # The first copy (the ids to the host) fails; twice, then the call works.
    for _ in range(2):
        sim.inject_failure("cudaMemcpyAsync", 1)
        _raises(lambda: call.run(engine, stream), RuntimeError, "CUDA error at csrc/cuda/moe_v2_gpu_prefill:",
                " - invalid argument")
    call.run(engine, stream)
    assert np.array_equal(call.output(), good, equal_nan=True)

    # An upload fails after the metadata and the reorder were queued.
    sim.clear_log()
    sim.inject_failure("cudaMemcpyAsync", 2, skip=first_upload)
    _raises(lambda: call.run(engine, stream), RuntimeError, "CUDA error at csrc/cuda/moe_v2_gpu_memory:")
    after = sim.log()
    failed = next(i for i, op in enumerate(after) if op[0] == "cudaMemcpyAsync" and op[4] != 0)
    drained = [op for op in after[failed + 1:] if op[0] == "cudaStreamSynchronize"]
    assert len(drained) >= 9 and drained[0][1] == stream, after[failed:]
    call.run(engine, stream)
    assert np.array_equal(call.output(), good, equal_nan=True)

    # The final synchronisation fails.
    sim.inject_failure("cudaStreamSynchronize", 4, skip=len(syncs) - 1)
    _raises(lambda: call.run(engine, stream), RuntimeError, "After gpu_prefill, stream sync failed: ")
    call.run(engine, stream)

    # A grouped GEMM refused: SM 7.5 has no bf16 kernels.
    sim.set_compute_capability(75)
    _raises(lambda: call.run(engine, stream), RuntimeError, "Gate GEMM failed: 5")
    sim.set_compute_capability(0)
    call.run(engine, stream)
    assert np.array_equal(call.output(), good, equal_nan=True)

    # Larger than the pool the type's first engine sized.
    big_cfg = oracle.layer_cfg(xq, "MOE_BF16", True, expert_num=8)
    big_layer, big_call = _bf16_call(sim, rng, big_cfg)
    big = big_layer.build(xq.MOE_BF16)
    sim.clear_log()
    _raises(lambda: big_call.run(big, stream), RuntimeError, "MOE_BF16", "do not fit")
    many = np.zeros((cfg.max_batch_size + 1, K), np.int32)
    _raises(lambda: call.run(engine, stream, qlen=many.shape[0]), RuntimeError, "do not fit")
    assert sim.log() == [], sim.log()
    big_call.free()
    del big
    call.run(engine, stream)
    call.free()
    del engine

    # Quantised blocks of 64 rows.
    fp8 = oracle.GpuLayer(rng, oracle.layer_cfg(xq, "MOE_FP8", False, stride=64, intermediate_size=128), "MOE_FP8")
    engine = fp8.build(xq.MOE_FP8)
    call = Call(sim, lib.rows(rng, 1, 256, "bf16"), np.zeros((1, K), np.int32), np.ones((1, K), np.float32), "bf16")
    _raises(lambda: call.run(engine, stream), ValueError, "MOE_FP8", "block rows (stride) of 32, got 64")
    call.free()
    del engine


# Scale grids the dequantisation kernels read correctly beyond each class's
# default: FP8 and WNA16 with row groups inside a block and several K groups
# (grids the CPU paths refuse), one scale row per block for FP8, WNA16 and
# MXFP4, and FP8 with one K group covering all inputs.
SERVED_GRIDS = [("MOE_FP8", 16, 32), ("MOE_FP8_FP16", 32, 256), ("MOE_FP8", 2, 128),
                ("MOE_WNA16", 8, 16), ("MOE_WNA16_FP16", 32, 32),
                ("MOE_MXFP4", 32, 32), ("MOE_MXFP4_FP16", 32, 32)]


def served_scale_grids_match_the_oracle():
    """Each grid of SERVED_GRIDS, relu2 layer, every routing: the output
    equals the oracle bit for bit."""
    sim = Sim()
    stream = sim.stream()
    for name, group_n, group_k in SERVED_GRIDS:
        rng = lib.rng_for(f"gpu_prefill grid {name} {group_n} {group_k}")
        cfg = oracle.layer_cfg(xq, name, False, groupN=group_n, groupK=group_k)
        layer = oracle.GpuLayer(rng, cfg, name)
        engine = layer.build(getattr(xq, name))
        for rname, ids, w in routings(rng):
            what = f"{name} groupN {group_n} groupK {group_k} {rname}"
            x = lib.rows(rng, ids.shape[0], cfg.hidden_size, layer.act)
            call = Call(sim, x, ids, w, layer.act)
            call.run(engine, stream)
            want = oracle.forward(layer, ids, w, x)
            if want is not None:
                lib.assert_bits_equal(call.output(), want, what)
            call.free()
        del engine


# Grids the construction accepts but the dequantisation kernels would read
# wrongly, and the field the refusal names.
REFUSED_GRIDS = [("MOE_NVFP4", dict(groupK=32), "groupK 32"),
                 ("MOE_MXFP4", dict(groupN=16), "groupN 16"),
                 ("MOE_MXFP4_FP16", dict(groupK=64), "groupK 64"),
                 ("MOE_FP8", dict(groupK=96), "groupK 96"),  # 256 inputs of gate and up
                 ("MOE_WNA16_FP16", dict(groupK=64), "groupK 64")]


def unreadable_scale_grids_are_refused():
    """An engine whose grid the GPU path would read wrongly: gpu_prefill raises
    ValueError naming the class, the field and its value, before any CUDA
    call and without the lease (the output untouched, and an engine of the
    type with a served grid, which sized the pool, runs next and matches the
    oracle)."""
    sim = Sim()
    stream = sim.stream()
    for name, fields, named in REFUSED_GRIDS:
        rng = lib.rng_for(f"gpu_prefill refused grid {name} {named}")
        good_cfg = oracle.layer_cfg(xq, name, False)
        good = oracle.GpuLayer(rng, good_cfg, name)
        good_engine = good.build(getattr(xq, name))
        cfg = oracle.layer_cfg(xq, name, False, **fields)
        E, H, I = cfg.expert_num, cfg.hidden_size, cfg.intermediate_size
        # Zero codes and scales ample for any grid: nothing may read them.
        nb = 1 if oracle.FORMAT[name] == "fp8" else 2  # inputs per byte
        w13 = np.zeros((E, 1, I, H // nb), np.uint8)
        w2 = np.zeros((E, H, I // nb), np.uint8)
        s = np.ones(E * (H + I) * max(H, I), np.float32)
        engine = getattr(xq, name)(cfg, w13.ctypes.data, w2.ctypes.data, s.ctypes.data, s.ctypes.data, 0, 0)
        _, ids, w = routings(rng)[0]
        x = lib.rows(rng, ids.shape[0], H, good.act)
        call = Call(sim, x, ids, w, good.act)
        sim.clear_log()
        _raises(lambda: call.run(engine, stream), ValueError, f"{name}: gpu_prefill: ", f"got {named}")
        assert sim.log() == [], sim.log()
        assert np.isnan(call.output()).all(), f"{name}: the refused call wrote the output"
        call.run(good_engine, stream)
        lib.assert_bits_equal(call.output(), oracle.forward(good, ids, w, x), f"{name} after the refusal")
        call.free()
        del engine, good_engine
    assert sim.device_allocations() == 0, "the pools outlived their engines"
