"""The GPU prefill's layer computed on the host, written from the layer's
definition rather than from the module's code, for every engine class:

1. every used expert's projections dequantised to the activation type T
   (bf16 or fp16), one rounding of the fp32 product code x scale (x the NVFP4
   global scale, multiplied in before the rounding), as N x K row-major
   matrices;
2. each grouped GEMM with fp32 accumulation (one FMA chain over ascending k
   from +0) rounded once to T: gate and up from the token's input row, down
   from the activation;
3. the activation in T: squared ReLU without a gate projection (fp32 product,
   exact to reproduce), else SwiGLU-OAI (activation_type 1) or SiLU-GLU, each
   clamped when swiglu_limit > 0 (computed in float64 here; the device's
   approximate exp and division may land one T step away, see
   `gated_tolerance`);
4. the weighted sum of each token's expert rows, an fp32 FMA chain over its
   slots in order from +0, skipping ids outside [0, expert_num), rounded to T.

Ids outside [0, expert_num) route to no expert; a token with none gets a zero
row; a call where no id names an expert leaves the output untouched (None).

`agreement_bound` bounds |GPU - cpu_prefill| from the 16-bit roundings the GPU
path makes and the fp32 ones both paths make (see there).
"""
import numpy as np

import moe_reference as ref
import test_quant_engines as tq
import xq_testlib as lib

CLASSES = ["MOE_BF16", "MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4",
           "MOE_FP16", "MOE_FP8_FP16", "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16"]
FORMAT = {"MOE_BF16": "bf16", "MOE_FP16": "fp16", **tq.FORMAT_OF}
ACT = {"MOE_BF16": "bf16", "MOE_FP16": "fp16", **tq.ACT_OF}
# Unit roundoff and significand bits after the point of each T.
U16 = {"bf16": 2.0 ** -8, "fp16": 2.0 ** -11}
MANT = {"bf16": 7, "fp16": 10}
MIN_STEP = {"bf16": 2.0 ** -133, "fp16": 2.0 ** -24}
U32 = ref.U32


def to_t(values, act):
    """fp32 values rounded to T (nearest even), returned as fp32."""
    return ref.widen(lib.to_storage(np.asarray(values, np.float32), act), act)


def t_step(values, act):
    """The spacing of T around each value (one unit in the last place)."""
    a = np.abs(np.asarray(values, np.float64))
    e = np.floor(np.log2(np.where(a > 0, a, 1.0)))
    return np.maximum(np.exp2(e - MANT[act]), MIN_STEP[act])


def layer_cfg(xq, name, gated, **fields):
    """A small layer of the class with a scale grid the CPU paths serve too."""
    fmt = FORMAT[name]
    grid = {"bf16": (1, 1), "fp16": (1, 1), "fp8": (1, 128), "wna16": (1, 32), "nvfp4": (1, 16),
            "mxfp4": (1, 32)}[fmt]
    base = dict(expert_num=6, top_k=4, hidden_size=256, intermediate_size=96, stride=32,
                groupN=grid[0], groupK=grid[1], max_num_seqs=4, group_max_len=64,
                max_batch_size=32, has_gate_proj=gated, use_gpu_prefill=True)
    base.update(fields)
    return lib.small_cfg(xq, **base)


class GpuLayer:
    """One layer of an engine class: the caller's tensors, the weights as the
    CPU paths use them (fp32, NVFP4 global scales applied after each sum) and
    as the GPU path uses them (rounded to T, global scales folded in)."""

    def __init__(self, rng, cfg, name, globals_given=(True, True)):
        self.cfg, self.name = cfg, name
        self.fmt, self.act = FORMAT[name], ACT[name]
        E = cfg.expert_num
        P = 2 if cfg.has_gate_proj else 1
        self.g13 = np.ones((E, P), np.float32)
        self.g2 = np.ones(E, np.float32)
        if self.fmt in ("bf16", "fp16"):
            data = lib.LayerData(rng, cfg, self.act)
            self.args = (data.w13.ctypes.data, data.w2.ctypes.data)
            self.keep = (data,)
            self.cpu13, self.cpu2 = data.layer.w13, data.layer.w2
        else:
            q = tq.QuantLayer(rng, cfg, self.fmt, globals_given, normal_codes=True)
            g13 = q.g13.ctypes.data if q.g13 is not None else 0
            g2 = q.g2.ctypes.data if q.g2 is not None else 0
            self.args = (q.w13.ctypes.data, q.w2.ctypes.data, q.s13.ctypes.data, q.s2.ctypes.data, g13, g2)
            self.keep = (q,)
            self.cpu13, self.cpu2 = q.d13, q.d2
            if self.fmt == "nvfp4":
                # A missing array counts as factors of 1.
                if q.g13 is not None:
                    self.g13 = q.g13
                if q.g2 is not None:
                    self.g2 = q.g2
        self.gpu13 = to_t(self.cpu13 * self.g13[:, :, None, None], self.act)
        self.gpu2 = to_t(self.cpu2 * self.g2[:, None, None], self.act)

    def build(self, cls):
        return cls(self.cfg, *self.args)


# ---------------------------------------------------------------- activation

def _fmin(a, b):
    """fminf: the other operand when one is NaN."""
    return np.where(np.isnan(a), b, np.where(np.isnan(b), a, np.minimum(a, b)))


def _fmax(a, b):
    return np.where(np.isnan(a), b, np.where(np.isnan(b), a, np.maximum(a, b)))


def activation(gate, up, cfg):
    """The activation of T-valued gate and up outputs (fp32 arrays), in
    float64 before the rounding to T (the squared ReLU in fp32, as it is
    exactly reproducible)."""
    limit = np.float32(cfg.swiglu_limit)
    u = np.asarray(up, np.float32)
    if not cfg.has_gate_proj:
        x = _fmin(_fmax(u, -limit), limit) if limit > 0 else u
        y = _fmax(x, np.float32(0))
        return (y * y).astype(np.float32)
    g = np.asarray(gate, np.float32)
    if cfg.activation_type == 1:
        if limit > 0:
            g = _fmin(g, limit)
            u = _fmin(_fmax(u, -limit), limit)
        g64 = g.astype(np.float64)
        with np.errstate(over="ignore"):
            s = g64 / (1.0 + np.exp(-(float(np.float32(cfg.swiglu_alpha)) * g64)))
        return s * (u.astype(np.float64) + 1.0)
    if limit > 0:
        g = _fmin(_fmax(g, -limit), limit)
        u = _fmin(_fmax(u, -limit), limit)
    g64 = g.astype(np.float64)
    with np.errstate(over="ignore"):
        s = g64 / (1.0 + np.exp(-g64))
    return u.astype(np.float64) * s


# ---------------------------------------------------------------- the layer

def _pairs(ids, E):
    return ref._route(ids, E)


def forward(layer, ids, weights, x):
    """The output rows in T (fp32 array of T values), or None when no id names
    an expert (the call leaves the output as it was)."""
    cfg, act = layer.cfg, layer.act
    xf = ref.widen(x, act)
    routed = _pairs(ids, cfg.expert_num)
    if not routed:
        return None
    down = {}
    for e, pairs in sorted(routed.items()):
        rows = xf[[t for t, _ in pairs]]
        up = to_t(ref.fma_chain_matmul(rows, layer.gpu13[e, -1]), act)
        gate = to_t(ref.fma_chain_matmul(rows, layer.gpu13[e, 0]), act) if cfg.has_gate_proj else None
        a = to_t(activation(gate, up, cfg), act)
        d = to_t(ref.fma_chain_matmul(a, layer.gpu2[e]), act)
        for r, pair in enumerate(pairs):
            down[pair] = d[r]
    qlen, k = ids.shape
    out = np.zeros((qlen, cfg.hidden_size), np.float32)
    for t in range(qlen):
        acc = np.zeros(cfg.hidden_size, np.float32)
        for j in range(k):
            if (t, j) in down:
                acc = ref.fma32(down[(t, j)], weights[t, j], acc)
        out[t] = to_t(acc, act)
    return out


def gated_tolerance(layer, ids, weights, x):
    """Bound on |module - forward| for gated layers. Everything but the
    activation is reproduced exactly; the device's exp and division are
    approximate to a few fp32 units, far below a T step, so an activated value
    can only round to the neighbouring T value: one T step per activated
    element. That carries through the down GEMM as sum_k |W2[h, k]| x step_k,
    whose fp32 sum can then round to the neighbouring T value (one more T
    step of the down output), and likewise through the weighted sum."""
    cfg, act = layer.cfg, layer.act
    xf = ref.widen(x, act)
    qlen, k = ids.shape
    down, dd = {}, {}
    for e, pairs in _pairs(ids, cfg.expert_num).items():
        rows = xf[[t for t, _ in pairs]]
        up = to_t(ref.fma_chain_matmul(rows, layer.gpu13[e, 1]), act)
        gate = to_t(ref.fma_chain_matmul(rows, layer.gpu13[e, 0]), act)
        a = to_t(activation(gate, up, cfg), act)
        d = ref.fma_chain_matmul(a, layer.gpu2[e]).astype(np.float64)
        spread = t_step(a, act) @ np.abs(layer.gpu2[e].astype(np.float64)).T
        for r, pair in enumerate(pairs):
            down[pair], dd[pair] = d[r], spread[r] + t_step(np.abs(d[r]) + spread[r], act)
    bound = np.zeros((qlen, cfg.hidden_size))
    for t in range(qlen):
        out = np.zeros(cfg.hidden_size)
        for j in range(k):
            if (t, j) in down:
                bound[t] += abs(float(weights[t, j])) * dd[(t, j)]
                out += float(weights[t, j]) * down[(t, j)]
        bound[t] += t_step(np.abs(out) + bound[t], act)
    return bound * 1.01


# ---------------------------------------------------------------- against the CPU path

def _bound_path(layer, ids, weights, x, u16, weights_rounded):
    """(exact, bound): the layer in float64 from the CPU weights, and a
    first-order bound on how far a path that rounds to a 16-bit type of unit
    roundoff u16 (0 for the all-fp32 CPU path) lands from it.

    Per used expert and row, with S = sum_k |x_k w_k| of a product:
      gate and up: u16 S for the weights when the path rounds them, the fp32
        chain's K u32 S, one more u32 |v| for the NVFP4 global scale the CPU
        applies after the sum, and u16 |v| for the rounding of the output;
      activation: the errors of its inputs times the activation's slope
        (squared ReLU 2|u|; SiLU-GLU and SwiGLU-OAI: |g| towards up and
        1.1 |u| (|u + 1|) towards the gate, 1.1 bounding the slope of
        g sigma(alpha g) for every alpha), the activation's own approximate
        exp and reciprocal (ref.ACT_ULPS u32 plus 2 ln2 |t| u32, t the base-2
        exponent), and u16 |a| for its rounding;
      down: sum_k |w| x the activation errors, then as for gate and up;
      weighted sum: sum_j |weight_j| x the down errors, the chain's k u32 of
        the terms, and u16 |out|.
    Slopes are taken at the magnitudes plus their errors; the second-order
    remainder is far below the 1% margin the caller adds."""
    cfg, act = layer.cfg, layer.act
    xf = ref.widen(x, act).astype(np.float64)
    qlen, k = ids.shape
    uw = u16 if weights_rounded else 0.0
    down, derr = {}, {}

    def product(rows, w, rows_err=None):
        w64 = np.abs(w.astype(np.float64))
        v = rows @ w.astype(np.float64).T
        s = np.abs(rows) @ w64.T
        err = (uw + w.shape[-1] * U32) * s + (u16 + U32) * np.abs(v)
        if rows_err is not None:
            err += rows_err @ w64.T
        return v, err

    for e, pairs in _pairs(ids, cfg.expert_num).items():
        rows = xf[[t for t, _ in pairs]]
        w_up = layer.cpu13[e, -1] * layer.g13[e, -1]
        up, eu = product(rows, w_up)
        if cfg.has_gate_proj:
            gate, eg = product(rows, layer.cpu13[e, 0] * layer.g13[e, 0])
            a = activation(gate.astype(np.float32), up.astype(np.float32), cfg).astype(np.float64)
            mg, mu = np.abs(gate) + eg, np.abs(up) + eu
            shift = 1.0 if cfg.activation_type == 1 else 0.0
            alpha = float(np.float32(cfg.swiglu_alpha)) if cfg.activation_type == 1 else 1.0
            t2 = np.abs(alpha * gate) / np.log(2.0)
            ea = mg * eu + 1.1 * (mu + shift) * eg
            ea += ((ref.ACT_ULPS + 2 * np.log(2.0) * t2) * U32 + u16) * np.abs(a)
        else:
            a = ref.relu2(up.astype(np.float32), cfg.swiglu_limit).astype(np.float64)
            ea = 2 * (np.abs(up) + eu) * eu + (U32 + u16) * np.abs(a)
        d, ed = product(a, layer.cpu2[e] * layer.g2[e], ea)
        for r, pair in enumerate(pairs):
            down[pair], derr[pair] = d[r], ed[r]
    exact = np.zeros((qlen, cfg.hidden_size))
    bound = np.zeros((qlen, cfg.hidden_size))
    for t in range(qlen):
        terms = np.zeros(cfg.hidden_size)
        for j in range(k):
            if (t, j) in down:
                w = float(np.float32(weights[t, j]))
                exact[t] += w * down[(t, j)]
                bound[t] += abs(w) * derr[(t, j)]
                terms += np.abs(w * down[(t, j)])
        bound[t] += k * U32 * terms + u16 * np.abs(exact[t])
    return exact, bound


def agreement_bound(layer, ids, weights, x):
    """Bound on |GPU output - cpu_prefill output|: the GPU path's distance from
    the float64 layer (16-bit roundings of weights, projections, activation
    and output, plus fp32 sums) plus the CPU path's (fp32 sums, its
    activation's approximations), with a 1% margin."""
    _, gpu = _bound_path(layer, ids, weights, x, U16[layer.act], layer.fmt not in ("bf16", "fp16"))
    _, cpu = _bound_path(layer, ids, weights, x, 0.0, False)
    return (gpu + cpu) * 1.01 + np.finfo(np.float32).tiny


def device_bound(layer, ids, weights, x):
    """Bound on |device output - forward| on a real GPU, where the sums run in
    the tensor cores' order and exp and division are approximate: both lie
    within the 16-bit path's distance from the float64 layer, so twice that,
    with a 1% margin."""
    _, gpu = _bound_path(layer, ids, weights, x, U16[layer.act], layer.fmt not in ("bf16", "fp16"))
    return 2 * gpu * 1.01 + np.finfo(np.float32).tiny
