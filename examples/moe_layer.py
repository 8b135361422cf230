"""One real MoE layer on the CPU, driven from Python.

Builds an engine for a mid-size MoE layer (hidden 2048, intermediate 768,
128 experts, top-8, BF16 activations, SiLU-gated) from NumPy weights, once with
BF16 weights and once with FP8 E4M3 weights in 128 x 128 scale blocks; runs a
prompt of a few hundred tokens through cpu_prefill, checks sampled rows of the
result against a NumPy reference within an error bound derived from the fp32
arithmetic of the CPU path, and prints per layer:

  - decode latency per token and the weight bandwidth it implies (the k chosen
    experts' gate, up and down weights are read once per token);
  - prefill throughput in tokens/s, with its GFLOP/s and weight GB/s.

Everything runs on the CPU; no GPU is needed. A format whose CPU task bodies
the build lacks is reported (cpu_prefill raises ValueError) and skipped. The stream-queued decode
(cpu_decode) takes CUDA device buffers and a CUDA stream, so on a machine
without a GPU the single-token figure is taken through cpu_prefill with one
token: the batched path with one row, which reads the same k experts' weights
once, as the decode does.

    python examples/moe_layer.py [--tokens 256] [--formats bf16,fp8] [--seed 1]

XQ_THREADS sets the CPU worker count (the module's default: every core of
the process).
"""
import argparse
import gc
import statistics
import sys
import time

import numpy as np

import _xq_moe_C as xq

U32 = 2.0 ** -24  # unit roundoff of fp32


def bf16_bits(x):
    """fp32 -> BF16 bits (round to nearest, ties to even)."""
    b = np.ascontiguousarray(x, np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7FFF + ((b >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_to_f64(b):
    return (b.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def random_bf16(rng, shape, std):
    """Normally distributed BF16 values, drawn fast: uniform indices into a
    table of 65536 normal draws (a few seconds for the layer's 600M weights
    instead of a minute of Box-Muller)."""
    table = bf16_bits(rng.normal(0.0, std, 1 << 16))
    out = np.empty(shape, np.uint16)
    flat = out.reshape(shape[0], -1)
    for e in range(shape[0]):  # one expert at a time keeps the temporaries small
        np.take(table, rng.integers(0, 1 << 16, flat.shape[1], dtype=np.uint16), out=flat[e])
    return out


def route(rng, tokens, experts, k):
    """Top-k routing of random logits: distinct experts per token, softmax
    weights over the chosen k (as a router with renormalisation gives)."""
    logits = rng.standard_normal((tokens, experts)).astype(np.float32)
    ids = np.argsort(-logits, axis=1)[:, :k].astype(np.int32)
    top = np.take_along_axis(logits, ids, axis=1).astype(np.float64)
    w = np.exp(top - top.max(axis=1, keepdims=True))
    return np.ascontiguousarray(ids), (w / w.sum(axis=1, keepdims=True)).astype(np.float32)


def fma32(a, b, c):
    """fp32 a * b + c with one rounding, as the CPU's fused multiply-add: the
    product of two fp32 values is exact in float64, the float64 sum is rounded
    to odd (an inexact sum gets its last bit forced to 1), and rounding that to
    fp32 is then correct, since 53 >= 24 + 2 bits leave no double-rounding
    error."""
    p = a.astype(np.float64) * b.astype(np.float64)
    c64 = c.astype(np.float64)
    s = c64 + p
    bb = s - c64
    err = (c64 - (s - bb)) + (p - bb)  # exact rounding error of s (TwoSum)
    fix = (err != 0) & ((s.view(np.int64) & 1) == 0)
    s = np.where(fix, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
    return s.astype(np.float32)


def chain(terms):
    """Float64 sums of fp32 chains adding `terms` (..., K) in order, one
    rounding per step, and a bound on the chain's error: step k rounds by at
    most u |s_k|, so the error is at most u sum_k |s_k| (to first order; the
    rest is below K u of it)."""
    s = np.cumsum(terms, axis=-1)
    return s[..., -1], U32 * np.abs(s).sum(axis=-1)


def check_tokens(cfg, w13, w2, x, ids, weights, out, tokens):
    """Compares the output rows of `tokens` with a NumPy reference and a bound
    derived from the CPU path's arithmetic; returns (max error / bound, max
    relative error).

    Gate and up: the CPU path computes each as one fp32 FMA chain over the
    hidden inputs in ascending order, and the reference reproduces those
    chains bit for bit (fma32, an explicit loop over k). SiLU-gated is then
    computed in float64; the CPU's polynomial exponential, refined approximate
    reciprocal and three roundings stay within (32 + 2 ln2 |t|) u of it, t the
    base-2 exponent of the sigmoid (its input is g * log2(e) rounded, so 2^t is
    off by up to ln2 |t| 2u). The down projection and the combine over the k
    slots are fp32 chains whose rounding `chain` bounds; each carries the error
    of what it sums. A 1% margin covers the second-order terms."""
    H, I = cfg.hidden_size, cfg.intermediate_size
    pairs = [(t, j) for t in tokens for j in range(ids.shape[1]) if ids[t, j] >= 0]
    experts = sorted({int(ids[t, j]) for t, j in pairs})
    slot_of = {e: i for i, e in enumerate(experts)}
    # The used experts' gate and up weights with the input index first, so one
    # step of the loop over k reads one contiguous row per expert.
    w13_t = np.stack([w13[e].transpose(2, 0, 1) for e in experts])  # (E', H, 2, I)
    rows = np.array([slot_of[int(ids[t, j])] for t, j in pairs])
    xs = (x[[t for t, _ in pairs]].astype(np.uint32) << 16).view(np.float32)
    acc = np.zeros((len(pairs), 2, I), np.float32)
    for k in range(H):
        w = (w13_t[rows, k].astype(np.uint32) << 16).view(np.float32)
        acc = fma32(xs[:, k, None, None], w, acc)
    g, u = acc[:, 0].astype(np.float64), acc[:, 1].astype(np.float64)
    sig = 1.0 / (1.0 + np.exp(-g))
    y = g * u * sig
    eps = (32 + 2 * np.log(2.0) * np.abs(g / np.log(2.0))) * U32
    down, down_err = {}, {}
    for i, pair in enumerate(pairs):
        terms = y[i][None, :] * bf16_to_f64(w2[int(ids[pair])])  # (H, I)
        down[pair], down_err[pair] = chain(terms)
        down_err[pair] += (eps[i][None, :] * np.abs(terms)).sum(axis=-1)
    worst, rel = 0.0, 0.0
    for t in tokens:
        slots = [j for j in range(ids.shape[1]) if (t, j) in down]
        w = [float(weights[t, j]) for j in slots]
        ref, bound = chain(np.stack([wj * down[(t, j)] for wj, j in zip(w, slots)], axis=-1))
        bound = (bound + sum(abs(wj) * down_err[(t, j)] for wj, j in zip(w, slots))) * 1.01
        err = np.abs(out[t].astype(np.float64) - ref)
        worst = max(worst, float(np.max(err / bound)) if np.all(np.isfinite(err)) else np.inf)
        rel = max(rel, float(np.max(err) / np.max(np.abs(ref))))
    return worst, rel


# ------------------------------------------------------------------ FP8

def e4m3_codes():
    """The E4M3 codes of normal numbers (exponent field 1 to 15; 0x7F and 0xFF
    left out) and their values. Subnormal codes, 0x80 and the top code are not
    drawn, so the layer does not depend on how an edge code decodes."""
    codes = np.array([c for c in range(256) if 1 <= (c >> 3) & 0xF and c & 0x7F != 0x7F],
                     np.uint8)
    e = ((codes >> 3) & 0xF).astype(np.int64)
    values = np.where(codes & 0x80, -1.0, 1.0) * np.ldexp(1 + (codes & 7) / 8, e - 7)
    return codes, values


def random_fp8(rng, shape, std):
    """FP8 E4M3 weights in blocks of 128 x 128 with one float32 scale each
    (the scale grid groupN = groupK = 128): codes of normally distributed
    values near the format's middle, drawn through a table as for BF16, and
    scales around std / 64, so code x scale is about N(0, std)."""
    codes, values = e4m3_codes()
    order = np.argsort(values)
    draws = np.clip(rng.normal(0.0, 64.0, 1 << 16), values.min(), values.max())
    nearest = np.clip(np.searchsorted(values[order], draws), 1, len(codes) - 1)
    lo, hi = order[nearest - 1], order[nearest]
    pick = np.where(np.abs(values[lo] - draws) <= np.abs(values[hi] - draws), lo, hi)
    table = codes[pick]
    w = np.empty(shape, np.uint8)
    flat = w.reshape(shape[0], -1)
    for e in range(shape[0]):
        np.take(table, rng.integers(0, 1 << 16, flat.shape[1], dtype=np.uint16), out=flat[e])
    grid = shape[:-2] + (shape[-2] // 128, shape[-1] // 128)
    scales = (std / 64 * rng.uniform(0.75, 1.25, grid)).astype(np.float32)
    return w, scales


def fp8_to_f64(codes, scales):
    """code x scale in float64, the scale of each 128 x 128 block broadcast."""
    lut = np.zeros(256)
    c, v = e4m3_codes()
    lut[c] = v
    s = np.repeat(np.repeat(scales.astype(np.float64), 128, axis=-2), 128, axis=-1)
    return lut[codes] * s


def check_tokens_bounded(cfg, w13_of, w2_of, x, ids, weights, out, tokens):
    """For weights that the CPU path dequantises: a float64 reference of the
    sampled tokens and a bound on the fp32 path's distance from it.

    Every term of the CPU path's sums is code x scale x input with at most two
    roundings before it is added (the scaled weight, and the product where a
    kernel scales after multiplying): 2u of |term|; every projection is an
    fp32 chain over its inputs, off by at most
    u sum_k |s_k| (s_k the partial sums, see `chain`) plus what its terms
    carry. The gate and up errors dg and du pass through y = g u sigma(g) with
    |dy/dg| = |u| sigma (1 + |g| (1 - sigma)) and |dy/du| = |g| sigma; the
    activation adds (32 + 2 ln2 |t|) u |y| (see check_tokens); the down chain
    and the combine carry their inputs' errors times |weight|. A 1% margin
    covers the second-order terms. w13_of(e) and w2_of(e) give an expert's
    weights in float64, shaped (2, I, H) and (H, I)."""
    xf = (x.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    down, down_err = {}, {}
    for e in sorted({int(ids[t, j]) for t in tokens for j in range(ids.shape[1])}):
        pairs = [(t, j) for t in tokens for j in range(ids.shape[1]) if ids[t, j] == e]
        w13, w2 = w13_of(e), w2_of(e)
        xe = xf[[t for t, _ in pairs]]
        gu, err = [], []
        for p in range(2):
            terms = xe[:, None, :] * w13[p][None, :, :]  # (rows, I, H)
            v, b = chain(terms)
            gu.append(v)
            err.append(b + 2 * U32 * np.abs(terms).sum(axis=-1))
        (g, u), (dg, du) = gu, err
        sig = 1.0 / (1.0 + np.exp(-g))
        y = g * u * sig
        dy = ((np.abs(u) + du) * sig * (1 + np.abs(g) * (1 - sig)) * dg + np.abs(g) * sig * du
              + (32 + 2 * np.abs(g)) * U32 * np.abs(y))
        for r, pair in enumerate(pairs):
            terms = y[r][None, :] * w2  # (H, I)
            d, b = chain(terms)
            down[pair] = d
            down_err[pair] = b + 2 * U32 * np.abs(terms).sum(axis=-1) + np.abs(w2) @ dy[r]
    worst, rel = 0.0, 0.0
    for t in tokens:
        slots = [j for j in range(ids.shape[1]) if (t, j) in down]
        w = [float(weights[t, j]) for j in slots]
        ref, bound = chain(np.stack([wj * down[(t, j)] for wj, j in zip(w, slots)], axis=-1))
        bound = (bound + sum(abs(wj) * down_err[(t, j)] for wj, j in zip(w, slots))) * 1.01
        err = np.abs(out[t].astype(np.float64) - ref)
        worst = max(worst, float(np.max(err / bound)) if np.all(np.isfinite(err)) else np.inf)
        rel = max(rel, float(np.max(err) / np.max(np.abs(ref))))
    return worst, rel


# ------------------------------------------------------------------ the layers

class Bf16Layer:
    name = "MOE_BF16"
    title = "BF16"

    def __init__(self, rng, cfg):
        H, I, E = cfg.hidden_size, cfg.intermediate_size, cfg.expert_num
        self.w13 = random_bf16(rng, (E, 2, I, H), std=H ** -0.5)
        self.w2 = random_bf16(rng, (E, H, I), std=I ** -0.5)
        self.expert_bytes = 3 * H * I * 2

    def build(self, cfg):
        return xq.MOE_BF16(cfg, self.w13.ctypes.data, self.w2.ctypes.data)

    def check(self, cfg, x, ids, weights, out, tokens):
        return check_tokens(cfg, self.w13, self.w2, x, ids, weights, out, tokens)


class Fp8Layer:
    name = "MOE_FP8"
    title = "FP8 E4M3, 128 x 128 block scales"

    def __init__(self, rng, cfg):
        H, I, E = cfg.hidden_size, cfg.intermediate_size, cfg.expert_num
        self.w13, self.s13 = random_fp8(rng, (E, 2, I, H), std=H ** -0.5)
        self.w2, self.s2 = random_fp8(rng, (E, H, I), std=I ** -0.5)
        self.expert_bytes = 3 * H * I + 3 * (H // 128) * (I // 128) * 4

    @staticmethod
    def configure(cfg):
        cfg.groupN, cfg.groupK = 128, 128  # one scale per 128 x 128 block

    def build(self, cfg):
        return xq.MOE_FP8(cfg, self.w13.ctypes.data, self.w2.ctypes.data, self.s13.ctypes.data,
                          self.s2.ctypes.data)

    def check(self, cfg, x, ids, weights, out, tokens):
        return check_tokens_bounded(cfg, lambda e: fp8_to_f64(self.w13[e], self.s13[e]),
                                    lambda e: fp8_to_f64(self.w2[e], self.s2[e]),
                                    x, ids, weights, out, tokens)


def run_layer(layer_cls, args, rng):
    """Builds one layer, checks a prompt through cpu_prefill and prints its
    figures. Returns True when the check passed."""
    cfg = xq.MOEConfigV2()
    cfg.expert_num = args.experts
    cfg.top_k = args.top_k
    cfg.hidden_size = args.hidden
    cfg.intermediate_size = args.intermediate
    cfg.has_gate_proj = True
    cfg.activation_type = 0  # SiLU-gated
    cfg.group_max_len = 1024
    cfg.use_gpu_prefill = False  # the GPU buffer pool needs a GPU
    if hasattr(layer_cls, "configure"):
        layer_cls.configure(cfg)
    H, I, E, k = cfg.hidden_size, cfg.intermediate_size, cfg.expert_num, cfg.top_k

    t0 = time.perf_counter()
    layer = layer_cls(rng, cfg)
    total = E * layer.expert_bytes
    print(f"\n{layer.name}: hidden {H}, intermediate {I}, {E} experts, top-{k}, "
          f"{layer.title}, SiLU-gated; {total / 1e9:.2f} GB of expert weights "
          f"(drawn in {time.perf_counter() - t0:.1f} s)")
    print("placing the weights on the NUMA nodes ...", flush=True)
    t0 = time.perf_counter()
    moe = layer.build(cfg)
    dt = time.perf_counter() - t0
    print(f"placed {total / 1e9:.2f} GB in {dt:.2f} s ({total / dt / 1e9:.1f} GB/s)", flush=True)

    # Prefill: a prompt of --tokens tokens, checked against the reference.
    T = args.tokens
    x = bf16_bits(rng.standard_normal((T, H)))
    ids, weights = route(rng, T, E, k)
    out = np.full((T, H), np.nan, np.float32)
    try:
        moe.cpu_prefill(T, k, ids.ctypes.data, weights.ctypes.data, x.ctypes.data,
                        out.ctypes.data)
    except ValueError as e:  # a format whose CPU bodies this build lacks
        print(f"cpu_prefill refused this layer: {e}")
        return None

    # The check: every row written, and a sample of rows (the first, the
    # last and some between) against the reference within the derived bound.
    t0 = time.perf_counter()
    sample = sorted({0, T - 1, *rng.choice(T, size=min(T, 6), replace=False).tolist()})
    worst, rel = layer.check(cfg, x, ids, weights, out, sample)
    ok = bool(np.isfinite(out).all()) and worst <= 1.0
    print(f"check of {len(sample)} tokens against the NumPy reference "
          f"({time.perf_counter() - t0:.1f} s): {'ok' if ok else 'FAILED'}; largest error "
          f"{worst:.3f} of its bound, {rel:.2e} of the row's largest value")
    if not ok:
        return False

    # Prefill throughput: the whole prompt, best of three.
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        moe.cpu_prefill(T, k, ids.ctypes.data, weights.ctypes.data, x.ctypes.data,
                        out.ctypes.data)
        times.append(time.perf_counter() - t0)
    best = min(times)
    used = len(np.unique(ids))
    flops = 2.0 * 3 * H * I * k * T
    print(f"prefill, {T} tokens: {T / best:,.0f} tokens/s, {flops / best / 1e9:.1f} GFLOP/s, "
          f"{used * layer.expert_bytes / best / 1e9:.1f} GB/s of weights "
          f"({used} experts read once)")

    # Decode: one token at a time, a fresh routing each step so the experts'
    # weights come from memory, not from the cache of the previous step.
    steps = args.decode_reps
    xs = bf16_bits(rng.standard_normal((steps, H)))
    dids, dw = route(rng, steps, E, k)
    one = np.empty((1, H), np.float32)
    lat = []
    for s in range(steps + 3):
        i = s % steps
        t0 = time.perf_counter()
        moe.cpu_prefill(1, k, dids[i].ctypes.data, dw[i].ctypes.data, xs[i].ctypes.data,
                        one.ctypes.data)
        if s >= 3:  # the first calls warm up the workers
            lat.append(time.perf_counter() - t0)
    med = statistics.median(lat)
    print(f"decode, 1 token: {med * 1e3:.2f} ms per token per layer (median of {len(lat)}), "
          f"{k * layer.expert_bytes / med / 1e9:.1f} GB/s of weights ({k} experts x "
          f"{layer.expert_bytes / 1e6:.1f} MB)")
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tokens", type=int, default=256, help="prompt length for cpu_prefill")
    ap.add_argument("--experts", type=int, default=128)
    ap.add_argument("--hidden", type=int, default=2048)
    ap.add_argument("--intermediate", type=int, default=768)
    ap.add_argument("--top-k", type=int, default=8)
    ap.add_argument("--decode-reps", type=int, default=30)
    ap.add_argument("--formats", default="bf16,fp8", help="comma-separated: bf16, fp8")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    print("decode figures: cpu_decode (whose one-token path is decode_one) queues its work on a "
          "CUDA stream and needs a GPU; one token is timed through cpu_prefill instead (the "
          "batched path with one row, which reads the same k experts' weights once)")
    layers = {"bf16": Bf16Layer, "fp8": Fp8Layer}
    failed = False
    for name in args.formats.split(","):
        result = run_layer(layers[name.strip()], args, rng)
        failed |= result is False
        gc.collect()  # the layer's engine and weights go before the next is drawn
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
