"""The eight quantised engine classes from Python: weights quantised with NumPy
into each format's caller layout, run through cpu_prefill (and cpu_decode over
the CUDA runtime stand-in), checked bit for bit against a NumPy reference of
the relu2 layer; and the CPU paths' refusal of scale grids their kernels
cannot serve.

The reference dequantises every weight in fp32 (code value times its scale,
one rounded product), then runs the CPU paths' order of operations: one fp32
fused multiply-add chain per projection output over ascending k from +0 (the
NVFP4 global scale multiplying the finished sum once; in the AVX2 build a
product of exactly one row in two chains added once), relu2, and the combine.
With that order fixed the comparison is exact, so no tolerance is needed.
"""
import os

import numpy as np
import pytest

import moe_reference as ref
import xq_testlib as lib

BF16_CLASSES = ["MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4"]
FP16_CLASSES = ["MOE_FP8_FP16", "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16"]
FORMAT_OF = {c: c.split("_")[1].lower() for c in BF16_CLASSES + FP16_CLASSES}
ACT_OF = {**{c: "bf16" for c in BF16_CLASSES}, **{c: "fp16" for c in FP16_CLASSES}}
FOUR_BIT = {"wna16", "nvfp4", "mxfp4"}


# ---------------------------------------------------------------- element decoders

def e4m3_table():
    """The 256 E4M3 values: exponent field 0 is m * 2^-9, 0x7F and 0xFF NaN."""
    u = np.arange(256)
    s = np.where(u & 0x80, -1.0, 1.0)
    e = (u >> 3) & 0xF
    m = u & 7
    v = np.where(e == 0, m * 2.0 ** -9, (1 + m / 8.0) * 2.0 ** (e - 7.0))
    v = s * v
    v[(u & 0x7F) == 0x7F] = np.nan
    return v.astype(np.float32)


E4M3 = e4m3_table()
E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], np.float32)


def e8m0(e):
    e = np.asarray(e, np.int64)
    v = np.ldexp(np.float32(1.0), e - 127).astype(np.float32)
    v[e == 0] = np.float32(2.0 ** -127)
    v[e == 255] = np.nan
    return v


def nearest_code(values, table):
    """Per value, the code whose table entry lies nearest (NaN entries never)."""
    t = np.where(np.isnan(table), np.inf, table).astype(np.float64)
    return np.abs(values[..., None].astype(np.float64) - t).argmin(axis=-1).astype(np.uint8)


def pack_nibbles(codes):
    """(..., K) codes -> (..., K/2) bytes, even input in the low nibble."""
    return (codes[..., 0::2] | (codes[..., 1::2] << 4)).astype(np.uint8)


def unpack_nibbles(packed):
    out = np.empty(packed.shape[:-1] + (packed.shape[-1] * 2,), np.uint8)
    out[..., 0::2] = packed & 0xF
    out[..., 1::2] = packed >> 4
    return out


# ---------------------------------------------------------------- quantisation

# E4M3 without its subnormal codes (exponent field 0 but for +-0), which
# decoders other than the format's own may read differently.
E4M3_NORMAL = np.where((np.arange(256) & 0x78) == 0, np.nan, E4M3).astype(np.float32)
E4M3_NORMAL[[0x00, 0x80]] = E4M3[[0x00, 0x80]]
# For scales: the normal codes alone (a zero scale would zero its group).
E4M3_NORMAL_SCALE = np.where(E4M3_NORMAL == 0, np.nan, E4M3_NORMAL).astype(np.float32)


class QuantLayer:
    """A layer's weights quantised into one format's caller tensors
    (w13 (E, P, I, H) with P = 2 (gate, then up) for a gated layer, else 1;
    w2 (E, H, I)) and their fp32 dequantisation. forward() is the relu2
    layer's. With normal_codes no E4M3 code is subnormal."""

    def __init__(self, rng, cfg, fmt, globals_given=(True, True), normal_codes=False):
        self.cfg, self.fmt = cfg, fmt
        self.e4m3 = E4M3_NORMAL if normal_codes else E4M3
        self.e4m3_scale = E4M3_NORMAL_SCALE if normal_codes else E4M3
        E, H, I = cfg.expert_num, cfg.hidden_size, cfg.intermediate_size
        P = 2 if cfg.has_gate_proj else 1
        w13 = rng.normal(0, H ** -0.5, (E, P, I, H)).astype(np.float32)
        w2 = rng.normal(0, I ** -0.5, (E, H, I)).astype(np.float32)
        self.w13, self.s13, self.d13 = self.quantise(w13)
        self.w2, self.s2, self.d2 = self.quantise(w2)
        self.g13 = rng.uniform(0.5, 2.0, (E, P)).astype(np.float32) if globals_given[0] else None
        self.g2 = rng.uniform(0.5, 2.0, (E,)).astype(np.float32) if globals_given[1] else None

    def quantise(self, w):
        """w (..., N, K) fp32 -> (codes, scales, dequantised fp32 (..., N, K))."""
        cfg, fmt = self.cfg, self.fmt
        N, K = w.shape[-2:]
        if fmt == "fp8":
            gn, kg = max(1, N // cfg.groupN), max(1, K // cfg.groupK)
            blocks = w.reshape(w.shape[:-2] + (gn, N // gn, kg, K // kg))
            amax = np.abs(blocks).max(axis=(-3, -1))
            scale = (amax / 448.0).astype(np.float32)
            full = np.repeat(np.repeat(scale, N // gn, axis=-2), K // kg, axis=-1)
            codes = nearest_code(w / full, self.e4m3)
            return codes, scale, (E4M3[codes] * full).astype(np.float32)
        if fmt == "wna16":
            # One bf16 scale per groupN outputs and groupK inputs (groupN 1,
            # groupK 32 on the CPU paths).
            gn, kg = N // cfg.groupN, K // cfg.groupK
            g = w.reshape(w.shape[:-2] + (gn, cfg.groupN, kg, cfg.groupK))
            scale_bits = ref.f32_to_bf16_bits(np.abs(g).max(axis=(-3, -1)) / 7.0 + 1e-8)
            scale = ref.bf16_bits_to_f32(scale_bits)
            full = np.repeat(np.repeat(scale, cfg.groupN, axis=-2), cfg.groupK, axis=-1)
            codes = np.clip(np.rint(w / full) + 8, 0, 15).astype(np.uint8)
            return pack_nibbles(codes), scale_bits, ((codes.astype(np.float32) - 8) * full).astype(np.float32)
        if fmt == "nvfp4":
            g = w.reshape(w.shape[:-1] + (K // 16, 16))
            scale = nearest_code(np.abs(g).max(axis=-1) / 6.0, self.e4m3_scale)
            full = np.repeat(E4M3[scale], 16, axis=-1)
            codes = nearest_code(w / full, E2M1)
            return pack_nibbles(codes), scale, (E2M1[codes] * full).astype(np.float32)
        # mxfp4: E8M0 per 32 inputs, per output feature (groupN 1) or per
        # groupN features.
        gn = max(1, N // cfg.groupN)
        g = w.reshape(w.shape[:-2] + (gn, N // gn, K // 32, 32))
        amax = np.abs(g).max(axis=(-3, -1))
        scale = np.clip(np.floor(np.log2(amax / 6.0 + 1e-30)) + 127 + 1, 1, 254).astype(np.uint8)
        full = np.repeat(np.repeat(e8m0(scale), N // gn, axis=-2), 32, axis=-1)
        codes = nearest_code(w / full, E2M1)
        return pack_nibbles(codes), scale, (E2M1[codes] * full).astype(np.float32)

    def build(self, cls):
        g13 = self.g13.ctypes.data if self.g13 is not None else 0
        g2 = self.g2.ctypes.data if self.g2 is not None else 0
        return cls(self.cfg, self.w13.ctypes.data, self.w2.ctypes.data, self.s13.ctypes.data,
                   self.s2.ctypes.data, g13, g2)

    def forward(self, ids, weights, x, act, chunk=None):
        """The layer output, bit for bit as the CPU paths compute it; chunk:
        tokens grouped at once (None: group_max_len, as cpu_prefill; 0: the
        single-token path)."""
        cfg = self.cfg
        xf = ref.widen(x, act)
        g13 = self.g13 if (self.fmt == "nvfp4" and self.g13 is not None) else None
        g2 = self.g2 if (self.fmt == "nvfp4" and self.g2 is not None) else None
        step = lib.single_row_step(self.fmt)
        down = {}
        for e, pairs in ref.products(ids, cfg.expert_num, cfg.group_max_len if chunk is None else chunk):
            rows = xf[[t for t, _ in pairs]]
            up = ref.chain_matmul(rows, self.d13[e, 0], step)
            if self.fmt == "nvfp4":
                up = (up * (g13[e, 0] if g13 is not None else np.float32(1))).astype(np.float32)
            d = ref.chain_matmul(ref.relu2(up, cfg.swiglu_limit), self.d2[e], step)
            if self.fmt == "nvfp4":
                d = (d * (g2[e] if g2 is not None else np.float32(1))).astype(np.float32)
            for r, pair in enumerate(pairs):
                down[pair] = d[r]
        return np.stack(ref._combine(ids, weights, down, cfg.hidden_size))


def layer_cfg(xq, fmt, **fields):
    grid = {"fp8": (1, 128), "wna16": (1, 32), "nvfp4": (1, 16), "mxfp4": (1, 32)}[fmt]
    base = dict(expert_num=4, top_k=3, hidden_size=256, intermediate_size=96, stride=32,
                groupN=grid[0], groupK=grid[1], max_num_seqs=4, group_max_len=3)
    base.update(fields)
    return lib.small_cfg(xq, **base)


# Layouts per format: the channel and block scales of FP8 and MXFP4, the
# global-scale arrays of NVFP4 (both, one, none).
CASES = [
    ("MOE_FP8", {}, (True, True)), ("MOE_FP8_FP16", {}, (True, True)),
    ("MOE_FP8", {"groupN": 32, "hidden_size": 320, "groupK": 512}, (True, True)),
    ("MOE_FP8_FP16", {"groupN": 64, "intermediate_size": 128}, (True, True)),
    ("MOE_WNA16", {}, (True, True)), ("MOE_WNA16_FP16", {}, (True, True)),
    ("MOE_NVFP4", {}, (True, True)), ("MOE_NVFP4_FP16", {}, (True, True)),
    ("MOE_NVFP4", {}, (False, False)), ("MOE_NVFP4_FP16", {}, (True, False)),
    ("MOE_NVFP4", {}, (False, True)),
    ("MOE_MXFP4", {}, (True, True)), ("MOE_MXFP4_FP16", {}, (True, True)),
    ("MOE_MXFP4", {"groupN": 32}, (True, True)), ("MOE_MXFP4_FP16", {"groupN": 32}, (True, True)),
]


@pytest.mark.parametrize("name,fields,globals_given", CASES,
                         ids=[f"{c}-{'-'.join(f'{k}{v}' for k, v in f.items()) or 'default'}-g{int(g[0])}{int(g[1])}"
                              for c, f, g in CASES])
def test_prefill_matches_numpy_reference_bit_for_bit(xq, rng, name, fields, globals_given):
    fmt, act = FORMAT_OF[name], ACT_OF[name]
    cfg = layer_cfg(xq, fmt, **fields)
    layer = QuantLayer(rng, cfg, fmt, globals_given)
    engine = layer.build(getattr(xq, name))
    ids, w = lib.routing(rng, 7, cfg.top_k, cfg.expert_num, empty=0.2, repeat=0.2)
    x = lib.rows(rng, 7, cfg.hidden_size, act)
    got = lib.prefill(engine, cfg.top_k, ids, w, x, cfg.hidden_size)
    lib.assert_bits_equal(got, layer.forward(ids, w, x, act), name)


# Scale grids the CPU kernels cannot serve: construction succeeds, the CPU
# paths raise ValueError naming the reason. Grids whose scale copies would
# read past the caller's tensor (PAST_GRID) are refused by the construction.
PAST_GRID = "past its grid"
REFUSALS = [
    ("MOE_FP8", {"stride": 64, "groupN": 1, "intermediate_size": 128}, "groupN 1 and block rows (stride) 32"),
    ("MOE_FP8_FP16", {"groupN": 48}, PAST_GRID),
    ("MOE_FP8", {"groupK": 64}, "groupK 128"),
    ("MOE_WNA16", {"groupK": 64}, "groupK 32"),
    ("MOE_NVFP4_FP16", {"groupK": 8}, PAST_GRID),
    ("MOE_MXFP4", {"groupN": 4}, "or a multiple of 32"),
    ("MOE_MXFP4_FP16", {"stride": 64, "intermediate_size": 128}, "block rows (stride) 32"),
]


@pytest.mark.parametrize("name,fields,reason", REFUSALS)
def test_unservable_cpu_configuration_raises_value_error(xq, rng, name, fields, reason):
    fmt, act = FORMAT_OF[name], ACT_OF[name]
    cfg = layer_cfg(xq, fmt, **fields)
    E, H, I = cfg.expert_num, cfg.hidden_size, cfg.intermediate_size
    nb = 2 if fmt in FOUR_BIT else 1
    w13 = np.zeros((E, 1, I, H // nb), np.uint8)
    w2 = np.zeros((E, H, I // nb), np.uint8)
    # Scales generous enough for whatever the placement reads of this grid.
    s = np.ones(E * (H + I) * max(H, I), np.float32)
    build = lambda: getattr(xq, name)(cfg, w13.ctypes.data, w2.ctypes.data, s.ctypes.data, s.ctypes.data, 0, 0)
    if reason == PAST_GRID:
        with pytest.raises(ValueError, match=f"stride={cfg.stride}, groupN={cfg.groupN}, groupK={cfg.groupK}"):
            build()
        return
    engine = build()
    ids, w = lib.routing(rng, 2, cfg.top_k, E)
    x = lib.rows(rng, 2, H, act)
    out = np.full((2, H), np.nan, np.float32)
    with pytest.raises(ValueError) as ex:
        engine.cpu_prefill(2, cfg.top_k, ids.ctypes.data, w.ctypes.data, x.ctypes.data, out.ctypes.data)
    assert reason in str(ex.value) and name in str(ex.value), str(ex.value)
    assert np.isnan(out).all()


def decode_matches_reference_check():
    """Run in a child against the module over the CUDA stand-in: cpu_decode of
    one token (decode_one) and of several (forward_many_impl over all of
    them) gives the bits of the reference, for every class."""
    import _xq_moe_C as xq
    from sim_runtime import Sim

    sim = Sim()
    stream = sim.stream()
    for name in BF16_CLASSES + FP16_CLASSES:
        fmt, act = FORMAT_OF[name], ACT_OF[name]
        rng = lib.rng_for(f"quant decode {name}")
        cfg = layer_cfg(xq, fmt)
        layer = QuantLayer(rng, cfg, fmt)
        engine = layer.build(getattr(xq, name))
        for batch in (1, 3):
            ids, w = lib.routing(rng, batch, cfg.top_k, cfg.expert_num, empty=0.2)
            x = lib.rows(rng, batch, cfg.hidden_size, act)
            bufs = [sim.to_device(a) for a in (x, ids, w)]
            out = sim.to_device(np.full((batch, cfg.hidden_size), np.nan, np.float32))
            engine.cpu_decode(stream, batch, cfg.top_k, bufs[0], bufs[1], bufs[2], out)
            sim.sync(stream)
            got = sim.peek(out, (batch, cfg.hidden_size), np.float32)
            lib.assert_bits_equal(got, layer.forward(ids, w, x, act, chunk=0 if batch == 1 else batch),
                                  f"{name} batch {batch} vs reference")
            for b in bufs + [out]:
                sim.free(b)


def test_cpu_decode_matches_reference(sim_module_dir):
    env = {"XQ_MODULE_DIR": sim_module_dir}
    if os.environ.get("XQ_BUILD_DIR"):
        env["XQ_BUILD_DIR"] = os.environ["XQ_BUILD_DIR"]
    lib.run_python(sim_module_dir, """
        import test_quant_engines as t
        t.decode_matches_reference_check()
    """, env=env)
