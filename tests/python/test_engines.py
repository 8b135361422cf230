"""The ten engine classes through the module built over the real CUDA runtime:
their Python surface, argument conversion, and the CPU prefill of the 16-bit
engines against the NumPy reference."""
import numpy as np
import pytest

import moe_reference as ref
import xq_testlib as lib

ENGINES = lib.CLASSES[3:]
METHODS = ["__init__", "cpu_decode", "cpu_prefill", "gpu_prefill", "register_numa_weights",
           "unregister_numa_weights", "cfg"]
INT = "typing.SupportsInt | typing.SupportsIndex"


@pytest.mark.parametrize("name", ENGINES)
def test_engine_class_surface(xq, name):
    cls = getattr(xq, name)
    own = [n for n in vars(cls) if n not in ("__doc__", "__module__")]
    assert own == ["__init__", "_pybind11_conduit_v1_"] + METHODS[1:]
    assert isinstance(vars(cls)["cfg"], property) and vars(cls)["cfg"].fset is None
    init = cls.__init__.__doc__
    assert (f"__init__(self: _xq_moe_C.{name}, cfg: _xq_moe_C.MOEConfigV2, w13_weight: {INT}, "
            f"w2_weight: {INT}, w13_scale: {INT} = 0, w2_scale: {INT} = 0, "
            f"w13_global_scale: {INT} = 0, w2_global_scale: {INT} = 0) -> None") in init
    assert (f"cpu_prefill(self: _xq_moe_C.{name}, qlen: {INT}, k: {INT}, expert_ids: {INT}, "
            f"weights: {INT}, input: {INT}, output: {INT}) -> None") in cls.cpu_prefill.__doc__
    assert "(self: _xq_moe_C." in cls.cpu_decode.__doc__
    assert ["stream", "batch_size", "k", "input_gpu", "expert_ids_gpu", "weights_gpu",
            "output_gpu"] == _param_names(cls.cpu_decode)
    assert ["input", "output", "topk_ids", "topk_weights", "qlen", "k", "stream"] == \
        _param_names(cls.gpu_prefill)


def _param_names(method):
    sig = method.__doc__.split("(", 1)[1].split(") ->")[0]
    return [p.split(":")[0].strip() for p in sig.split(",")[1:]]


@pytest.fixture
def bf16_engine(xq, rng):
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    return data.build(xq.MOE_BF16, cfg), cfg, data


# Calls that fail overload resolution: (method, args, kwargs); "W13"/"W2"
# stand for valid weight addresses, "CFG" for a valid configuration.
REFUSED = [
    ("__init__", (None, "W13", "W2"), {}),
    ("__init__", ("EMBCFG", "W13", "W2"), {}),
    ("__init__", ("CFG", 1.0, "W2"), {}),
    ("__init__", ("CFG", "W13", "W2", 2**63), {}),
    ("__init__", ("CFG", "W13", "W2"), {"w14_scale": 0}),
    ("__init__", ("CFG", "W13"), {}),
    ("cpu_prefill", (0, 1.0, -1, -1, -1, -1), {}),
    ("cpu_prefill", (2**31, 1, -1, -1, -1, -1), {}),
    ("cpu_prefill", (0, 1, 2**63, -1, -1, -1), {}),
    ("cpu_prefill", (0, 1, -1, -1, -1, "0"), {}),
    ("cpu_decode", (0, 2**31, 1, 0, 0, 0, 0), {}),
    ("cpu_decode", (0.0, 1, 1, 0, 0, 0, 0), {}),
    ("gpu_prefill", (0, 0, 0, 0, 1, 2**31, 0), {}),
    ("gpu_prefill", (0, 0, 0, 0, 1, 1, None), {}),
]


@pytest.mark.parametrize("method, args, kwargs", REFUSED,
                         ids=[f"{m}{a}{k or ''}" for m, a, k in REFUSED])
def test_argument_conversion_refusals(xq, bf16_engine, method, args, kwargs):
    engine, cfg, data = bf16_engine
    subst = {"W13": data.w13.ctypes.data, "W2": data.w2.ctypes.data, "CFG": cfg,
             "EMBCFG": xq.EmbeddingConfigV2()}
    args = [subst.get(a, a) if isinstance(a, str) and a in subst else a for a in args]
    call = (lambda *a, **k: xq.MOE_BF16(*a, **k)) if method == "__init__" \
        else getattr(engine, method)
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call(*args, **kwargs)


def test_addresses_are_bit_patterns(bf16_engine):
    # -1 and -2**63 convert (to the all-ones and the sign-bit address); with
    # qlen <= 0 nothing is read or written through them.
    engine = bf16_engine[0]
    for qlen in (0, -1, -2**31):
        assert engine.cpu_prefill(qlen, 1, -1, -1, -2**63, -1) is None
        assert engine.cpu_prefill(qlen=qlen, k=4, expert_ids=-1, weights=-1, input=-1,
                                  output=-1) is None


def test_cfg_is_a_copy_of_the_constructor_argument(xq, rng):
    cfg = lib.small_cfg(xq, stride=0, group_min_len=-3, swiglu_limit=0.1, activation_type=7)
    data = lib.LayerData(rng, cfg, "fp16")
    engine = data.build(xq.MOE_FP16, cfg)
    fields = [n for n, v in vars(xq.MOEConfigV2).items() if isinstance(v, property)]
    want = {n: getattr(cfg, n) for n in fields}
    cfg.hidden_size = 4096  # the engine copied its argument
    first = engine.cfg
    assert {n: getattr(first, n) for n in fields} == want
    first.intermediate_size = 32
    second = engine.cfg
    assert second is not first and second.intermediate_size == want["intermediate_size"]
    with pytest.raises(AttributeError):
        engine.cfg = second
    with pytest.raises(AttributeError):
        engine.extra = 1  # no instance dictionary


@pytest.mark.parametrize("name", ["MOE_BF16", "MOE_FP8", "MOE_FP16", "XQEmbedding"])
def test_object_without_init_is_refused(xq, name):
    cls = getattr(xq, name)
    calls = {
        "cpu_decode": (0, 1, 1, 0, 0, 0, 0),
        "cpu_prefill": (1, 1, -1, -1, -1, -1),
        "gpu_prefill": (0, 0, 0, 0, 1, 1, 0),
        "register_numa_weights": (),
        "unregister_numa_weights": (),
        "decode": (0, 1, 0, 0),
        "prefill": (1, -1, -1),
    }
    for method, args in calls.items():
        if not hasattr(cls, method):
            continue
        raw = cls.__new__(cls)
        with pytest.raises(TypeError, match="incompatible"):
            getattr(raw, method)(*args)
        with pytest.raises(TypeError):
            raw.cfg
        del raw  # deallocating the empty object must not run a destructor

    class Sub(cls):
        def __init__(self):  # never calls the base __init__
            pass

    with pytest.raises(TypeError):
        Sub().register_numa_weights()


def test_init_after_a_refused_call(xq, rng):
    # The storage a refused call allocated is released, and __init__ then
    # builds a working engine in the same Python object.
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    raw = xq.MOE_BF16.__new__(xq.MOE_BF16)
    with pytest.raises(TypeError):
        raw.register_numa_weights()
    raw.__init__(cfg, data.w13.ctypes.data, data.w2.ctypes.data)
    ids, w = lib.routing(rng, 2, 4, cfg.expert_num)
    x = lib.rows(rng, 2, cfg.hidden_size, "bf16")
    lib.assert_bits_equal(lib.prefill(raw, 4, ids, w, x, cfg.hidden_size),
                          ref.forward_exact(data.layer, ids, w, x), "late __init__")
    raw.__init__(cfg, 0, 0)  # a second __init__ is ignored, the engine stays
    assert raw.cfg.hidden_size == cfg.hidden_size


def test_keywords_in_any_order_build_the_same_engine(xq, rng):
    cfg = lib.small_cfg(xq, has_gate_proj=True)
    data = lib.LayerData(rng, cfg, "bf16")
    a = xq.MOE_BF16(cfg, data.w13.ctypes.data, data.w2.ctypes.data)
    b = xq.MOE_BF16(w2_global_scale=0, w2_weight=data.w2.ctypes.data, cfg=cfg,
                    w13_weight=data.w13.ctypes.data, w13_scale=0)
    ids, w = lib.routing(rng, 5, 4, cfg.expert_num)
    x = lib.rows(rng, 5, cfg.hidden_size, "bf16")
    lib.assert_bits_equal(lib.prefill(b, 4, ids, w, x, cfg.hidden_size),
                          lib.prefill(a, 4, ids, w, x, cfg.hidden_size), "keywords")


# Shapes around the block rows R (stride) and the prefill chunk (group_max_len):
# one token, a chunk exactly, a chunk and one, several chunks; k = 1 (a plain
# product), k with empty, repeated and out-of-range slots.
SHAPES = [
    # stride, hidden, intermediate, qlen, k, group_max_len
    (32, 128, 192, 1, 1, 8),
    (32, 128, 192, 8, 4, 8),
    (32, 128, 192, 9, 4, 8),
    (64, 128, 192, 17, 3, 5),
    (0, 64, 96, 5, 2, 1),  # stride below 1 means 32; every token its own chunk
]


@pytest.mark.parametrize("name", ["MOE_BF16", "MOE_FP16"])
@pytest.mark.parametrize("stride, hidden, inter, qlen, k, chunk", SHAPES)
@pytest.mark.parametrize("limit", [0.0, 0.5])
def test_relu2_prefill_matches_reference_bit_for_bit(xq, rng, name, stride, hidden, inter, qlen,
                                                     k, chunk, limit):
    act = lib.ACT_OF_CLASS[name]
    cfg = lib.small_cfg(xq, stride=stride, hidden_size=hidden, intermediate_size=inter,
                        top_k=max(k, 4), group_max_len=chunk, swiglu_limit=limit,
                        activation_type=1)  # ignored without a gate projection
    data = lib.LayerData(rng, cfg, act)
    engine = data.build(getattr(xq, name), cfg)
    ids, w = lib.routing(rng, qlen, k, cfg.expert_num, empty=0.2, repeat=0.2, out_of_range=0.1)
    x = lib.rows(rng, qlen, hidden, act)
    got = lib.prefill(engine, k, ids, w, x, hidden)
    lib.assert_bits_equal(got, ref.forward_exact(data.layer, ids, w, x), name)


def test_empty_slots_give_signed_zeros(xq, rng):
    # k = 1 is a plain product: a negative weight times +0 gives -0, where an
    # FMA from +0 would give +0. All slots empty gives +0.
    cfg = lib.small_cfg(xq, hidden_size=64, intermediate_size=64)
    data = lib.LayerData(rng, cfg, "bf16")
    data.w2[...] = 0  # every down value is +0
    engine = data.build(xq.MOE_BF16, cfg)
    ids = np.array([[2], [-1]], np.int32)
    w = np.array([[-0.5], [np.nan]], np.float32)
    x = lib.rows(rng, 2, 64, "bf16")
    got = lib.prefill(engine, 1, ids, w, x, 64)
    assert np.all(np.signbit(got[0])) and not np.any(np.signbit(got[1]))
    assert not got.any()


@pytest.mark.parametrize("name", ["MOE_BF16", "MOE_FP16"])
@pytest.mark.parametrize("activation, limit", [(0, 0.0), (0, 1.5), (1, 0.0), (1, 7.0)])
def test_gated_prefill_within_derived_bound(xq, rng, name, activation, limit):
    act = lib.ACT_OF_CLASS[name]
    cfg = lib.small_cfg(xq, has_gate_proj=True, activation_type=activation, swiglu_limit=limit,
                        group_max_len=6)
    # Weights scaled so gate values reach a few units: both tails of the
    # sigmoid and, with a limit, the clamping are exercised.
    data = lib.LayerData(rng, cfg, act, scale=3.0)
    engine = data.build(getattr(xq, name), cfg)
    ids, w = lib.routing(rng, 13, 4, cfg.expert_num, empty=0.15, repeat=0.15)
    x = lib.rows(rng, 13, cfg.hidden_size, act)
    got = lib.prefill(engine, 4, ids, w, x, cfg.hidden_size)
    want, bound = ref.forward_bounded(data.layer, ids, w, x)
    lib.assert_within(got, want, bound, name)
    # The bound is a few hundred ulp of the output, not a blanket tolerance.
    scale = np.abs(want).max()
    assert bound.max() < 1e-4 * scale


def test_chunking_changes_only_the_row_counts(xq, rng):
    # One prompt through engines whose chunks are 1, 4 and 64 tokens: each
    # equals the reference with its chunks' row counts. Where a product of one
    # row keeps one chain (the AVX-512 build) the three agree bit for bit; in
    # the AVX2 build an expert with one row in a chunk sums in two chains.
    outs = []
    base = None
    for chunk in (64, 4, 1):
        cfg = lib.small_cfg(xq, group_max_len=chunk)
        if base is None:
            base = lib.LayerData(rng, cfg, "bf16")
            ids, w = lib.routing(rng, 23, 4, cfg.expert_num, empty=0.1, repeat=0.1)
            x = lib.rows(rng, 23, cfg.hidden_size, "bf16")
        engine = base.build(xq.MOE_BF16, cfg)
        outs.append(lib.prefill(engine, 4, ids, w, x, cfg.hidden_size))
        lib.assert_bits_equal(outs[-1], ref.forward_exact(base.layer, ids, w, x, chunk=chunk), f"chunks of {chunk}")
        del engine  # the next engine sizes the type's scratch afresh
    if base.layer.split_step == 0:
        lib.assert_bits_equal(outs[1], outs[0], "chunks of 4")
        lib.assert_bits_equal(outs[2], outs[0], "chunks of 1")


def test_engine_refusals_surface_as_value_errors(xq, rng):
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    with pytest.raises(ValueError):
        xq.MOE_BF16(cfg, 0, data.w2.ctypes.data)
    fp8 = lib.small_cfg(xq, groupN=1, groupK=128)
    with pytest.raises(ValueError):
        xq.MOE_FP8(fp8, data.w13.ctypes.data, data.w2.ctypes.data)  # no scale tensors
    engine = data.build(xq.MOE_BF16, cfg)
    with pytest.raises(ValueError):  # rows to compute, null buffers
        engine.cpu_prefill(1, 1, 0, 0, 0, 0)
    ids, w = lib.routing(rng, 2, 5, cfg.expert_num)
    x = lib.rows(rng, 2, cfg.hidden_size, "bf16")
    with pytest.raises(ValueError):  # k above the top_k that sized the scratch
        lib.prefill(engine, 5, ids, w, x, cfg.hidden_size)


def test_type_buffers_follow_the_live_engines(xq, rng):
    # The first live engine of a type sizes the type's prefill scratch; a larger
    # engine of the type is refused while it lives, and sized afresh once the
    # type has no engine left.
    small = lib.small_cfg(xq, hidden_size=64, intermediate_size=64, group_max_len=4)
    large = lib.small_cfg(xq, hidden_size=128, intermediate_size=192, group_max_len=16)
    d_small = lib.LayerData(rng, small, "fp16")
    d_large = lib.LayerData(rng, large, "fp16")
    ids, w = lib.routing(rng, 16, 4, large.expert_num)
    x = lib.rows(rng, 16, 128, "fp16")
    first = d_small.build(xq.MOE_FP16, small)
    second = d_large.build(xq.MOE_FP16, large)
    with pytest.raises(ValueError):
        lib.prefill(second, 4, ids, w, x, 128)
    del first, second
    third = d_large.build(xq.MOE_FP16, large)
    lib.assert_bits_equal(lib.prefill(third, 4, ids, w, x, 128),
                          ref.forward_exact(d_large.layer, ids, w, x), "resized")


def test_pinning_methods_report_nothing(xq, bf16_engine):
    engine = bf16_engine[0]
    assert engine.register_numa_weights() is None
    assert engine.unregister_numa_weights() is None
    assert engine.unregister_numa_weights() is None
    engine.register_numa_weights()


def _has_gpu(xq, rng):
    cfg = lib.small_cfg(xq, use_gpu_prefill=True)
    data = lib.LayerData(rng, cfg, "bf16")
    try:
        data.build(xq.MOE_BF16, cfg)
    except RuntimeError as e:
        return False, str(e)
    return True, ""


def test_without_gpu_the_gpu_pool_fails_cleanly(xq, rng):
    has_gpu, msg = _has_gpu(xq, rng)
    if has_gpu:
        pytest.skip("a CUDA device is present")
    assert msg.startswith("CUDA error at ")
    # The failed engine left nothing: the next one of its type is the first
    # again and computes.
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    engine = data.build(xq.MOE_BF16, cfg)
    ids, w = lib.routing(rng, 3, 4, cfg.expert_num)
    x = lib.rows(rng, 3, cfg.hidden_size, "bf16")
    lib.assert_bits_equal(lib.prefill(engine, 4, ids, w, x, cfg.hidden_size),
                          ref.forward_exact(data.layer, ids, w, x), "after failure")
    # cpu_decode checks its runtime calls: without a GPU it raises instead of
    # leaving stale output.
    with pytest.raises(RuntimeError, match="^CUDA error at "):
        engine.cpu_decode(0, 1, 1, 0, 0, 0, 0)


def test_gpu_prefill_refuses_without_touching_anything(xq, bf16_engine):
    engine, cfg, _ = bf16_engine
    buf = np.full(64, np.nan, np.float32)
    with pytest.raises(RuntimeError, match="MOE_BF16: the GPU buffer pool is not allocated"):
        engine.gpu_prefill(buf.ctypes.data, buf.ctypes.data, 0, 0, 1, 1, 0)
    assert np.isnan(buf).all()
