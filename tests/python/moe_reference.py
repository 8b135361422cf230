"""A NumPy reference of the MoE layer that the CPU paths compute.

Where the CPU paths fix the order of their fused multiply-adds (every
projection is one fp32 FMA chain over ascending k, started at +0, except that
the AVX2 build sums a product of exactly one row in two chains added once; the
combine is a plain product for the first slot and FMAs in slot order after it)
the reference reproduces the chain bit for bit. NumPy has no fused multiply-add, so
fma32 builds one: the product of two fp32 values is exact in float64 (24 + 24
significant bits <= 53), the float64 sum is rounded to odd (an inexact result
gets its last bit forced to 1), and the final rounding to fp32 is then the
correctly rounded fp32 value of a * b + c, because 53 >= 24 + 2 bits leave no
room for a second rounding to go wrong. Products and sums are looped over k
explicitly: BLAS (`@`, np.dot) sums in its own order and precision.

The gated activations use a polynomial exponential and an approximate
reciprocal that NumPy cannot mirror, so for gated layers `layer_bound` gives an
error bound derived from the operation counts instead (see there).
"""
import numpy as np

U32 = 2.0 ** -24  # unit roundoff of fp32


# ---------------------------------------------------------------- 16-bit types

def f32_to_bf16_bits(x):
    """Rounds fp32 values to BF16 (nearest, ties to even); returns the bits."""
    bits = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return bits.astype(np.uint16)


def bf16_bits_to_f32(b):
    return (np.asarray(b, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def widen(x, act):
    """The fp32 value of 16-bit storage: act 'bf16' holds BF16 bits in uint16,
    act 'fp16' holds np.float16."""
    if act == "bf16":
        return bf16_bits_to_f32(x)
    return np.asarray(x, dtype=np.float16).astype(np.float32)


# ---------------------------------------------------------------- exact FMA

def fma32(a, b, c):
    """fp32 a * b + c with one rounding, elementwise with broadcasting."""
    p = np.asarray(a, np.float32).astype(np.float64) * np.asarray(b, np.float32).astype(np.float64)
    c64 = np.asarray(c, np.float32).astype(np.float64)
    p, c64 = np.broadcast_arrays(p, c64)
    s = c64 + p
    # TwoSum: err is the exact rounding error of s = c + p.
    bb = s - c64
    err = (c64 - (s - bb)) + (p - bb)
    with np.errstate(invalid="ignore"):
        inexact = np.isfinite(s) & (err != 0)
    even = (s.view(np.int64) & 1) == 0
    toward = np.where(err > 0, np.inf, -np.inf)
    s = np.where(inexact & even, np.nextafter(s, toward), s)
    with np.errstate(over="ignore"):
        return s.astype(np.float32)


def fma_chain_matmul(a, w):
    """C[m, n] = the fp32 FMA chain over ascending k of a[m, k] * w[n, k], from +0.
    a: (M, K) fp32 rows, w: (N, K) fp32 output-feature rows."""
    a = np.asarray(a, np.float32)
    w = np.asarray(w, np.float32)
    acc = np.zeros((a.shape[0], w.shape[0]), np.float32)
    for k in range(a.shape[1]):
        acc = fma32(a[:, k:k + 1], w[None, :, k], acc)
    return acc


def chain_matmul(a, w, split_step=0):
    """The CPU kernels' product of the rows a (M, K) by w (N, K). One chain per
    output, except for a product of exactly one row when split_step > 0 (the
    AVX2 build: 1 for 16-bit and FP8 weights, 2 for the packed 4-bit formats):
    alternate steps of split_step inputs, even steps k // split_step in one
    chain and odd steps in the other, each ascending from +0, added once."""
    a = np.asarray(a, np.float32)
    w = np.asarray(w, np.float32)
    if split_step and a.shape[0] == 1:
        even = (np.arange(a.shape[1]) // split_step) % 2 == 0
        e = fma_chain_matmul(a[:, even], w[:, even])
        o = fma_chain_matmul(a[:, ~even], w[:, ~even])
        return (e + o).astype(np.float32)
    return fma_chain_matmul(a, w)


# ---------------------------------------------------------------- activations

def _x86_min(a, b):
    return np.where(a < b, a, b)


def _x86_max(a, b):
    return np.where(a > b, a, b)


def relu2(u, limit):
    """relu2 as the CPU paths compute it in fp32 (min/max return their second
    operand when unordered, as the x86 instructions do)."""
    u = np.asarray(u, np.float32)
    limit = np.float32(limit)
    zero = np.float32(0)
    if limit > 0:
        x = _x86_max(_x86_max(_x86_min(limit, u), -limit), zero)
    else:
        x = _x86_max(zero, u)
    return (x * x).astype(np.float32)


def gated64(g, u, cfg):
    """The gated activation in float64 from the same fp32 gate and up values,
    with the clamping rules of the CPU paths; also returns the base-2 scaled
    sigmoid input t that the error bound needs."""
    g = np.asarray(g, np.float32)
    u = np.asarray(u, np.float32)
    limit = np.float32(cfg.swiglu_limit)
    if cfg.activation_type == 1:
        if limit > 0:
            g = _x86_min(limit, g)
            u = _x86_min(_x86_max(-limit, u), limit)
        a = float(np.float32(cfg.swiglu_alpha))
        z = a * g.astype(np.float64)
        y = (u.astype(np.float64) + 1.0) * g.astype(np.float64) / (1.0 + np.exp(-z))
    else:
        if limit > 0:
            g = _x86_max(_x86_min(limit, g), -limit)
            u = _x86_min(_x86_max(-limit, u), limit)
        z = g.astype(np.float64)
        y = g.astype(np.float64) * u.astype(np.float64) / (1.0 + np.exp(-z))
    return y, z / np.log(2.0)


# ---------------------------------------------------------------- the layer

class Layer:
    """One MoE layer's weights in the caller's layout and element type.

    w13: (E, P, I, H) with P = 2 (gate, then up) or 1 (up only);
    w2: (E, H, I). 16-bit storage as `widen` reads it. split_step: how the
    build sums a product of one row (see chain_matmul)."""

    def __init__(self, cfg, w13, w2, act, split_step=0):
        self.cfg, self.act, self.split_step = cfg, act, split_step
        self.w13 = widen(w13, act)
        self.w2 = widen(w2, act)


def _route(expert_ids, expert_num, t0=0, t1=None):
    """Rows of each expert in token-major order from tokens [t0, t1):
    {e: [(t, j), ...]}."""
    rows = {}
    for t in range(t0, expert_ids.shape[0] if t1 is None else t1):
        for j in range(expert_ids.shape[1]):
            e = int(expert_ids[t, j])
            if 0 <= e < expert_num:
                rows.setdefault(e, []).append((t, j))
    return rows


def products(expert_ids, expert_num, chunk):
    """The (expert, rows) of every projection product a CPU path runs: the
    grouped path over chunks of `chunk` tokens (each chunk grouped by expert),
    or with chunk 0 the single-token path, every slot its own product of one
    row."""
    qlen, k = expert_ids.shape
    if chunk == 0:
        return [(int(expert_ids[t, j]), [(t, j)]) for t in range(qlen) for j in range(k)
                if 0 <= expert_ids[t, j] < expert_num]
    out = []
    for t0 in range(0, qlen, chunk):
        out.extend(_route(expert_ids, expert_num, t0, min(t0 + chunk, qlen)).items())
    return out


def _combine(expert_ids, weights, down, hidden):
    """out[t] = w0 * d0 (a rounded product; 0 when slot 0 is empty), then
    FMAs over the later non-empty slots in slot order."""
    qlen, k = expert_ids.shape
    out = []
    for t in range(qlen):
        if (t, 0) in down:
            acc = (np.float32(weights[t, 0]) * down[(t, 0)]).astype(np.float32)
        else:
            acc = np.zeros(hidden, np.float32)
        for j in range(1, k):
            if (t, j) in down:
                acc = fma32(weights[t, j], down[(t, j)], acc)
        out.append(acc)
    return out


def forward_exact(layer, expert_ids, weights, x, chunk=None):
    """The fp32 layer output of a relu2 layer (no gate projection), bit for bit.
    x: (qlen, H) 16-bit input rows. chunk: tokens grouped at once (None:
    group_max_len, as cpu_prefill; 0: the single-token path)."""
    cfg = layer.cfg
    assert not cfg.has_gate_proj, "gated layers have no exact reference; use forward_bounded"
    xf = widen(x, layer.act)
    down = {}
    for e, pairs in products(expert_ids, cfg.expert_num, cfg.group_max_len if chunk is None else chunk):
        rows = xf[[t for t, _ in pairs]]
        up = chain_matmul(rows, layer.w13[e, -1], layer.split_step)
        d = chain_matmul(relu2(up, cfg.swiglu_limit), layer.w2[e], layer.split_step)
        for r, pair in enumerate(pairs):
            down[pair] = d[r]
    out = _combine(expert_ids, weights, down, cfg.hidden_size)
    return np.stack(out) if out else np.zeros((0, cfg.hidden_size), np.float32)


# Relative error of one activated value of the CPU paths against the exact
# float64 activation of the same fp32 gate and up values, in units of U32:
#   the base-2 input t = fl(x * c) with c rounded once: E = 2^t is off by up to
#     ln 2 * |t| * 2u (grows with |t|; the term is added per element);
#   f = (t - n) * fl(ln 2): 2u, times |f| <= 0.35 in e^f;
#   the degree-6 Taylor polynomial: truncation (ln2/2)^7 / 7! < 2.1u, and at
#     most 6 roundings of a sum near 1: 6u;
#   d = E + 1: 1u; the reciprocal after one Newton step: (2^-14)^2 + 3 roundings
#     < 3.1u; sigma = E * r': 1u;
#   p = g * u (or (u + 1) * g): up to 2u; y = p * sigma: 1u.
# That sums to about 17u; ACT_ULPS doubles it for margin.
ACT_ULPS = 32.0


def chain_bound(terms):
    """For fp32 chains that add `terms` (..., K) one rounding at a time in
    order (an FMA per term, or a rounded first product): the float64 sums and
    a bound on the chain's rounding error. Step k rounds once, by at most u
    times the partial sum it produces, so the error is at most u * sum_k |s_k|
    to first order; the second-order part is below K u of that, which the
    callers' 1% margin covers."""
    s = np.cumsum(terms, axis=-1)
    return s[..., -1], U32 * np.abs(s).sum(axis=-1)


def forward_bounded(layer, expert_ids, weights, x, chunk=None):
    """For gated layers: (reference, bound) with |module - reference| <= bound
    elementwise. The gate and up projections are reproduced bit for bit; the
    activation, down projection and combine are computed in float64, and the
    bound adds what the fp32 path can lose against them: the activation's
    relative error eps_k = (ACT_ULPS + 2 ln2 |t_k|) u carried through the down
    products (sum_k eps_k |y_k w_k|), the down chain's own rounding
    (chain_bound), and the combine's chain over the slots, which also carries
    each slot's down error times its weight. chunk as for forward_exact."""
    cfg = layer.cfg
    assert cfg.has_gate_proj
    xf = widen(x, layer.act)
    qlen, k = expert_ids.shape
    down, down_err = {}, {}
    for e, pairs in products(expert_ids, cfg.expert_num, cfg.group_max_len if chunk is None else chunk):
        rows = xf[[t for t, _ in pairs]]
        gate = chain_matmul(rows, layer.w13[e, 0], layer.split_step)
        up = chain_matmul(rows, layer.w13[e, 1], layer.split_step)
        y, t2 = gated64(gate, up, cfg)
        eps = (ACT_ULPS + 2 * np.log(2.0) * np.abs(t2)) * U32
        terms = y[:, None, :] * layer.w2[e].astype(np.float64)[None, :, :]
        d, err = chain_bound(terms)
        err += (eps[:, None, :] * np.abs(terms)).sum(axis=-1)
        for r, pair in enumerate(pairs):
            down[pair], down_err[pair] = d[r], err[r]
    ref = np.zeros((qlen, cfg.hidden_size))
    bound = np.zeros((qlen, cfg.hidden_size))
    for t in range(qlen):
        slots = [j for j in range(k) if (t, j) in down]
        if not slots:
            continue
        w = [float(np.float32(weights[t, j])) for j in slots]
        terms = np.stack([wj * down[(t, j)] for wj, j in zip(w, slots)], axis=-1)
        ref[t], bound[t] = chain_bound(terms)
        bound[t] += sum(abs(wj) * down_err[(t, j)] for wj, j in zip(w, slots))
    return ref, bound * 1.01 + np.finfo(np.float32).tiny
