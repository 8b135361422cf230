"""Checks that run in a child process against the python-sim build of the
module (see test_sim.py): the stream paths and the pinning, observed through
the CUDA runtime stand-in. Each check is a function that raises on failure."""
import numpy as np

import _xq_moe_C as xq
import moe_reference as ref
import xq_testlib as lib
from sim_runtime import D2H, H2D, Sim


def _decode(sim, engine, stream, k, ids, w, x, hidden):
    """cpu_decode of the rows x; returns (output, device buffers)."""
    bufs = [sim.to_device(a) for a in (x, ids, w)]
    out = sim.to_device(np.full((ids.shape[0], hidden), np.nan, np.float32))
    engine.cpu_decode(stream, ids.shape[0], k, bufs[0], bufs[1], bufs[2], out)
    return out, bufs


def decode_matches_prefill():
    """cpu_decode through the stream, for one token (decode_one) and for
    several (forward_many_impl over all of them): relu2 layers bit for bit as
    the reference, gated ones within its bound; several tokens give what
    cpu_prefill gives for them in one chunk."""
    sim = Sim()
    stream = sim.stream()
    for name, gated in [("MOE_BF16", False), ("MOE_FP16", False), ("MOE_BF16", True),
                        ("MOE_FP16", True)]:
        rng = lib.rng_for(f"decode_matches_prefill {name} {gated}")
        act = lib.ACT_OF_CLASS[name]
        cfg = lib.small_cfg(xq, has_gate_proj=gated, max_num_seqs=4)
        data = lib.LayerData(rng, cfg, act)
        engine = data.build(getattr(xq, name), cfg)
        for batch in (1, 2, 4):
            ids, w = lib.routing(rng, batch, 4, cfg.expert_num, empty=0.2, repeat=0.2)
            x = lib.rows(rng, batch, cfg.hidden_size, act)
            out, bufs = _decode(sim, engine, stream, 4, ids, w, x, cfg.hidden_size)
            sim.sync(stream)
            got = sim.peek(out, (batch, cfg.hidden_size), np.float32)
            chunk = 0 if batch == 1 else batch
            if batch > 1:  # one chunk of cpu_prefill groups the same rows
                want = lib.prefill(engine, 4, ids, w, x, cfg.hidden_size)
                lib.assert_bits_equal(got, want, f"{name} gated={gated} batch={batch}")
            if gated:
                want, bound = ref.forward_bounded(data.layer, ids, w, x, chunk=chunk)
                lib.assert_within(got, want, bound, f"{name} batch={batch} vs reference")
            else:
                lib.assert_bits_equal(got, ref.forward_exact(data.layer, ids, w, x, chunk=chunk),
                                      f"{name} batch={batch} vs reference")
            for b in bufs + [out]:
                sim.free(b)


def decode_is_queued_in_stream_order():
    """cpu_decode returns with the stream paused and the output untouched; the
    stream then runs three copies in, the host function and one copy out with
    the byte counts of the call; two layers queued back to back are both
    right."""
    sim = Sim()
    stream = sim.stream()
    rng = lib.rng_for("decode_is_queued_in_stream_order")
    cfg = lib.small_cfg(xq, max_num_seqs=4)
    H, k = cfg.hidden_size, 3
    layers = [lib.LayerData(rng, cfg, "bf16") for _ in range(2)]
    engines = [d.build(xq.MOE_BF16, cfg) for d in layers]
    ids, w = lib.routing(rng, 2, k, cfg.expert_num)
    x = lib.rows(rng, 2, H, "bf16")
    # Every device buffer exists before the pause: cudaMemcpy waits for all
    # streams, a paused one included.
    d_x, d_ids, d_w = (sim.to_device(a) for a in (x, ids, w))
    out1, out2 = (sim.to_device(np.full((2, H), np.nan, np.float32)) for _ in range(2))
    x2 = lib.rows(rng, 2, H, "bf16")
    d_x2 = sim.to_device(x2)
    sim.pause(stream)
    sim.clear_log()
    try:
        engines[0].cpu_decode(stream, 2, k, d_x, d_ids, d_w, out1)
        engines[1].cpu_decode(stream, 2, k, d_x2, d_ids, d_w, out2)
        assert np.isnan(sim.peek(out1, (2, H), np.float32)).all(), "written before the stream ran"
    finally:
        sim.resume(stream)
    sim.sync(stream)
    queued = [(f, b, kind) for f, s, b, kind, r in sim.log()
              if s == stream and f in ("cudaMemcpyAsync", "cudaLaunchHostFunc")]
    one_call = [("cudaMemcpyAsync", 2 * H * 2, D2H), ("cudaMemcpyAsync", 2 * k * 4, D2H),
                ("cudaMemcpyAsync", 2 * k * 4, D2H), ("cudaLaunchHostFunc", 0, -1),
                ("cudaMemcpyAsync", 2 * H * 4, H2D)]
    assert queued == one_call * 2, queued
    got1 = sim.peek(out1, (2, H), np.float32)
    lib.assert_bits_equal(got1, ref.forward_exact(layers[0].layer, ids, w, x), "layer 1")
    got2 = sim.peek(out2, (2, H), np.float32)
    lib.assert_bits_equal(got2, ref.forward_exact(layers[1].layer, ids, w, x2), "layer 2")


def decode_refusals_queue_nothing():
    """Calls that do not fit the type's staging, and a runtime call that
    fails, raise on the calling thread; the refused calls queue nothing."""
    sim = Sim()
    stream = sim.stream()
    rng = lib.rng_for("decode_refusals_queue_nothing")
    cfg = lib.small_cfg(xq, max_num_seqs=2, top_k=4)
    data = lib.LayerData(rng, cfg, "fp16")
    engine = data.build(xq.MOE_FP16, cfg)
    dev = sim.malloc(1 << 20)
    sim.clear_log()
    for batch, k in [(3, 1), (0, 1), (1, 5), (1, 0)]:
        try:
            engine.cpu_decode(stream, batch, k, dev, dev, dev, dev)
        except ValueError:
            pass
        else:
            raise AssertionError(f"batch {batch}, k {k} was accepted")
    assert sim.log() == [], sim.log()
    sim.inject_failure("cudaLaunchHostFunc", 2)  # cudaErrorMemoryAllocation
    try:
        engine.cpu_decode(stream, 1, 1, dev, dev, dev, dev)
    except RuntimeError as e:
        assert str(e).startswith("CUDA error at "), e
    else:
        raise AssertionError("a failed cudaLaunchHostFunc was not reported")
    sim.sync(stream)
    sim.reset()


def type_buffers_follow_the_live_engines():
    """The first live engine of a type pins the type's shared buffers sized
    from its own configuration; a second engine adds only its weights; the
    last one to go unpins everything; the next first engine sizes afresh."""
    sim = Sim()
    rng = lib.rng_for("type_buffers_follow_the_live_engines")
    assert sim.pinned() == []

    def shared_bytes(c):  # scratch for max_num_seqs and group_max_len rows, and staging
        def scratch(rows):
            return rows * c.hidden_size * 2 + c.top_k * rows * (
                c.hidden_size * 2 + 2 * c.intermediate_size * 4 + c.hidden_size * 4)
        staging = c.max_num_seqs * (c.hidden_size * 2 + c.top_k * 8 + c.hidden_size * 4)
        return scratch(c.max_num_seqs) + scratch(c.group_max_len) + staging

    small = lib.small_cfg(xq, has_gate_proj=True, max_num_seqs=2, group_max_len=4)
    large = lib.small_cfg(xq, has_gate_proj=True, max_num_seqs=4, group_max_len=32)
    weights = small.expert_num * 3 * small.hidden_size * small.intermediate_size * 2
    data = lib.LayerData(rng, small, "bf16")

    first = data.build(xq.MOE_BF16, small)
    one = sim.pinned_bytes()
    slack = 64 * 32  # each buffer may be rounded up to its 64-byte alignment
    assert weights + shared_bytes(small) <= one <= weights + shared_bytes(small) + slack, one
    second = data.build(xq.MOE_BF16, small)
    assert sim.pinned_bytes() == one + weights
    other_type = data.build(xq.MOE_FP16, small)  # FP16 storage has the same size
    assert sim.pinned_bytes() > one + 2 * weights
    del other_type
    assert sim.pinned_bytes() == one + weights
    del first
    assert sim.pinned_bytes() == one
    second.unregister_numa_weights()
    second.unregister_numa_weights()
    assert sim.pinned_bytes() == one - weights
    second.register_numa_weights()
    assert sim.pinned_bytes() == one
    del second
    assert sim.pinned() == [], sim.pinned()

    third = data.build(xq.MOE_BF16, large)
    got = sim.pinned_bytes()
    assert weights + shared_bytes(large) <= got <= weights + shared_bytes(large) + slack, got
    del third
    assert sim.pinned() == []


def gpu_pool_lifecycle_and_failed_construction():
    """With use_gpu_prefill the first engine allocates the type's GPU buffer
    pool and the last frees it; a construction that fails in the pool leaves
    no memory, pinning or count behind; gpu_prefill touches nothing."""
    sim = Sim()
    rng = lib.rng_for("gpu_pool_lifecycle")
    cfg = lib.small_cfg(xq, use_gpu_prefill=True, max_batch_size=16)
    data = lib.LayerData(rng, cfg, "bf16")
    assert sim.device_allocations() == 0
    engine = data.build(xq.MOE_BF16, cfg)
    assert sim.device_allocations() > 0
    sim.clear_log()
    try:
        engine.gpu_prefill(0, 0, 0, 0, 1, 1, 0)
    except RuntimeError as e:
        # The ids' copy from a null address is the call's first CUDA call;
        # then only the waits for what the call may have queued.
        assert str(e).startswith("CUDA error at csrc/cuda/moe_v2_gpu_prefill:"), e
        ops = [op[0] for op in sim.log()]
        assert ops[0] == "cudaMemcpyAsync" and set(ops[1:]) == {"cudaStreamSynchronize"}, ops
    else:
        raise AssertionError("gpu_prefill of a null input returned")
    del engine
    assert sim.device_allocations() == 0 and sim.pinned() == []

    for skip in (0, 2):  # the pool's first allocation, and a later one
        sim.inject_failure("cudaMalloc", 2, skip=skip)
        try:
            data.build(xq.MOE_BF16, cfg)
        except RuntimeError as e:
            assert str(e).startswith("CUDA error at "), e
        else:
            raise AssertionError("the injected failure was not reported")
        assert sim.device_allocations() == 0 and sim.pinned() == []
        sim.reset()
    again = data.build(xq.MOE_BF16, lib.small_cfg(xq))
    assert sim.device_allocations() == 0  # the type's first engine again, now without a pool
    del again


def embedding_table():
    """The embedding table refuses to gather before an engine exists; then
    prefill and decode copy valid rows bit for bit and leave the rows of
    invalid ids alone (decode: the staging's previous rows, zero at first)."""
    sim = Sim()
    rng = lib.rng_for("embedding_table")
    n, dim = 37, 64
    table = rng.integers(0, 1 << 16, (n, dim), dtype=np.uint16)
    rows = table.copy()
    cfg = xq.EmbeddingConfigV2()
    cfg.num_embeddings, cfg.embedding_dim, cfg.max_batch_size = n, dim, 8
    early = xq.XQEmbedding(cfg, table.ctypes.data)  # before any engine: one part
    ids = np.array([3, -1, 36, 37, 0, 3], np.int32)
    valid = (ids >= 0) & (ids < n)
    poison = 0xABCD
    out = np.full((len(ids), dim), poison, np.uint16)
    for call in (lambda: early.prefill(len(ids), ids.ctypes.data, out.ctypes.data),
                 lambda: early.decode(sim.stream(), len(ids), 0, 0)):
        try:
            call()
        except RuntimeError:
            pass
        else:
            raise AssertionError("a gather ran without a CPU backend")
    assert (out == poison).all()

    cfg_e = lib.small_cfg(xq)
    engine = lib.LayerData(rng, cfg_e, "bf16").build(xq.MOE_BF16, cfg_e)
    late = xq.XQEmbedding(cfg, table.ctypes.data)
    table[...] = 0  # the tables hold their own copies
    assert late.cfg.num_embeddings == n and late.cfg is not late.cfg
    for t in (early, late):
        got = np.full((len(ids), dim), poison, np.uint16)
        t.prefill(len(ids), ids.ctypes.data, got.ctypes.data)
        assert (got[valid] == rows[ids[valid]]).all()
        assert (got[~valid] == poison).all()
        t.prefill(0, ids.ctypes.data, got.ctypes.data)

    stream = sim.stream()
    d_ids = sim.to_device(ids)
    outs = [sim.to_device(np.full((len(ids), dim), poison, np.uint16)) for _ in range(2)]
    second = np.array([5, 6, 7, 8, 9, 10], np.int32)
    d_ids2 = sim.to_device(second)
    sim.pause(stream)
    late.decode(stream, len(ids), d_ids, outs[0])
    late.decode(stream, len(ids), d_ids2, outs[1])
    assert (sim.peek(outs[0], (len(ids), dim), np.uint16) == poison).all()
    sim.resume(stream)
    sim.sync(stream)
    got = sim.peek(outs[0], (len(ids), dim), np.uint16)
    assert (got[valid] == rows[ids[valid]]).all()
    assert (got[~valid] == 0).all()  # the staging starts zero-filled
    assert (sim.peek(outs[1], (len(ids), dim), np.uint16) == rows[second]).all()
    try:
        late.decode(stream, 9, d_ids, outs[0])  # above the staging's max_batch_size
    except ValueError:
        pass
    else:
        raise AssertionError("decode beyond the staging was accepted")
    late.register_numa_weights()
    assert sim.pinned_bytes() > 0
    late.unregister_numa_weights()
    del engine
