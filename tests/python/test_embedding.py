"""XQEmbedding through the module built over the real CUDA runtime: its
surface, the configuration copy and the CPU gather. The stream-queued decode
and the gather before any engine exists are checked through the CUDA stand-in
(test_sim.py)."""
import numpy as np
import pytest

import xq_testlib as lib

INT = "typing.SupportsInt | typing.SupportsIndex"


def test_surface(xq):
    cls = xq.XQEmbedding
    own = [n for n in vars(cls) if n not in ("__doc__", "__module__")]
    assert own == ["__init__", "_pybind11_conduit_v1_", "register_numa_weights",
                   "unregister_numa_weights", "decode", "prefill", "cfg"]
    assert vars(cls)["cfg"].fset is None
    assert (f"prefill(self: _xq_moe_C.XQEmbedding, qlen: {INT}, ids_cpu: {INT}, "
            f"output_cpu: {INT}) -> None") in cls.prefill.__doc__
    assert (f"__init__(self: _xq_moe_C.XQEmbedding, cfg: _xq_moe_C.EmbeddingConfigV2, "
            f"table: {INT}) -> None") in cls.__init__.__doc__
    with pytest.raises(TypeError):
        cls(xq.MOEConfigV2(), 0)
    cfg = xq.EmbeddingConfigV2()
    cfg.num_embeddings = 5
    with pytest.raises(ValueError, match="table is null"):
        cls(cfg, 0)


@pytest.fixture
def engine(xq, rng):
    """The CPU backend that the gathers run on starts with the first engine."""
    cfg = lib.small_cfg(xq)
    return lib.LayerData(rng, cfg, "bf16").build(xq.MOE_BF16, cfg)


@pytest.mark.parametrize("n, dim", [(1, 16), (37, 64), (1000, 256)])
def test_prefill_gathers_rows_bit_for_bit(xq, rng, engine, n, dim):
    table = rng.integers(0, 1 << 16, (n, dim), dtype=np.uint16)
    rows = table.copy()
    cfg = xq.EmbeddingConfigV2()
    cfg.num_embeddings, cfg.embedding_dim = n, dim
    emb = xq.XQEmbedding(cfg, table.ctypes.data)
    cfg.embedding_dim = 1  # the table copied its configuration ...
    table[...] = 0  # ... and its rows
    assert emb.cfg.embedding_dim == dim and emb.cfg.num_embeddings == n
    copy = emb.cfg
    copy.num_embeddings = 5
    assert emb.cfg.num_embeddings == n
    ids = np.concatenate([rng.integers(0, n, 50), [-1, n, n + 1, -2**31, 2**31 - 1, 0, n - 1]])
    ids = ids.astype(np.int32)
    out = np.full((len(ids), dim), 0xFFFF, np.uint16)
    assert emb.prefill(len(ids), ids.ctypes.data, out.ctypes.data) is None
    valid = (ids >= 0) & (ids < n)
    assert (out[valid] == rows[ids[valid]]).all()
    assert (out[~valid] == 0xFFFF).all()
    # qlen 0 (any addresses) gathers nothing.
    emb.prefill(0, -1, -1)


def test_empty_table(xq, engine):
    cfg = xq.EmbeddingConfigV2()
    cfg.embedding_dim = 8
    emb = xq.XQEmbedding(cfg, 0)  # no rows: the table reads nothing
    ids = np.array([0, 1, -1], np.int32)
    out = np.full((3, 8), 7, np.uint16)
    emb.prefill(3, ids.ctypes.data, out.ctypes.data)
    assert (out == 7).all()
