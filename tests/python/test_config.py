"""MOEConfigV2 and EmbeddingConfigV2: defaults, field order and the
conversion of assigned values."""
import decimal
import fractions

import numpy as np
import pytest

MOE_DEFAULTS = [
    ("num_processes", 1), ("process_id", 0), ("gpu_id", 0), ("has_gate_proj", True),
    ("expert_num", 64), ("top_k", 8), ("hidden_size", 4096), ("intermediate_size", 7168),
    ("max_batch_size", 4096), ("max_num_seqs", 4), ("stride", 32), ("group_min_len", 10),
    ("group_max_len", 1024), ("groupN", 1), ("groupK", 1),
    ("swiglu_alpha", 1.7020000219345093), ("swiglu_limit", 0.0), ("activation_type", 0),
    ("use_gpu_prefill", True),
]
EMBEDDING_DEFAULTS = [
    ("num_processes", 1), ("process_id", 0), ("gpu_id", 0), ("num_embeddings", 0),
    ("embedding_dim", 256), ("max_batch_size", 4),
]


def fields_in_class_order(cls):
    return [name for name, v in vars(cls).items() if isinstance(v, property)]


@pytest.mark.parametrize("cls_name, defaults", [("MOEConfigV2", MOE_DEFAULTS),
                                                ("EmbeddingConfigV2", EMBEDDING_DEFAULTS)])
def test_defaults_in_field_order(xq, cls_name, defaults):
    cls = getattr(xq, cls_name)
    assert fields_in_class_order(cls) == [name for name, _ in defaults]
    cfg = cls()
    for name, want in defaults:
        got = getattr(cfg, name)
        assert type(got) is type(want) and got == want, name
    # An instance whose __init__ never ran reads as a default record, not as
    # whatever bytes its storage held.
    raw = cls.__new__(cls)
    assert [getattr(raw, n) for n, _ in defaults] == [v for _, v in defaults]


class _IntOnly:
    def __int__(self):
        return 7


class _Index:
    def __index__(self):
        return 9


class _TruthRaises:
    def __bool__(self):
        raise ValueError("no truth value")


# (class, field, assigned value, value read back, or TypeError when refused)
CONVERSIONS = [
    # int32 fields: ints and index/int-protocol objects, floats never.
    ("MOEConfigV2", "top_k", 2**31 - 1, 2**31 - 1),
    ("MOEConfigV2", "top_k", -2**31, -2**31),
    ("MOEConfigV2", "top_k", 2**31, TypeError),
    ("MOEConfigV2", "top_k", -2**31 - 1, TypeError),
    ("MOEConfigV2", "hidden_size", 3.0, TypeError),
    ("MOEConfigV2", "hidden_size", np.float64(3.0), TypeError),  # a float subclass
    ("MOEConfigV2", "hidden_size", True, 1),
    ("MOEConfigV2", "hidden_size", np.int64(5), 5),
    ("MOEConfigV2", "hidden_size", _Index(), 9),
    ("MOEConfigV2", "hidden_size", _IntOnly(), 7),
    ("MOEConfigV2", "hidden_size", fractions.Fraction(7, 2), 3),
    ("MOEConfigV2", "hidden_size", decimal.Decimal("-3.7"), -3),
    ("MOEConfigV2", "stride", "32", TypeError),
    ("MOEConfigV2", "stride", None, TypeError),
    ("EmbeddingConfigV2", "embedding_dim", 2**31, TypeError),
    # the one int64 field
    ("EmbeddingConfigV2", "num_embeddings", 2**40, 2**40),
    ("EmbeddingConfigV2", "num_embeddings", -2**63, -2**63),
    ("EmbeddingConfigV2", "num_embeddings", 2**63, TypeError),
    ("EmbeddingConfigV2", "num_embeddings", 1.0, TypeError),
    # float32 fields: rounded to the nearest float32
    ("MOEConfigV2", "swiglu_limit", 2, 2.0),
    ("MOEConfigV2", "swiglu_limit", 0.1, 0.10000000149011612),
    ("MOEConfigV2", "swiglu_alpha", 1e39, float("inf")),
    ("MOEConfigV2", "swiglu_alpha", _Index(), 9.0),
    ("MOEConfigV2", "swiglu_alpha", "1.0", TypeError),
    ("MOEConfigV2", "swiglu_alpha", None, TypeError),
    # bool fields: number truth values, None as false
    ("MOEConfigV2", "has_gate_proj", 0, False),
    ("MOEConfigV2", "use_gpu_prefill", 2, True),
    ("MOEConfigV2", "use_gpu_prefill", None, False),
    ("MOEConfigV2", "has_gate_proj", np.bool_(False), False),
    ("MOEConfigV2", "has_gate_proj", np.int64(0), False),
    ("MOEConfigV2", "has_gate_proj", "yes", TypeError),
    ("MOEConfigV2", "has_gate_proj", [1], TypeError),
    ("MOEConfigV2", "has_gate_proj", _TruthRaises(), TypeError),
]


@pytest.mark.parametrize("cls_name, field, value, want", CONVERSIONS,
                         ids=[f"{c[1]}={c[2]!r}" for c in CONVERSIONS])
def test_assignment_conversion(xq, cls_name, field, value, want):
    cfg = getattr(xq, cls_name)()
    before = getattr(cfg, field)
    if want is TypeError:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(cfg, field, value)
        assert getattr(cfg, field) == before  # a refused value leaves the field alone
    else:
        setattr(cfg, field, value)
        got = getattr(cfg, field)
        assert type(got) is type(want) and got == want
        # Every other field keeps its value: the setter wrote only its own.
        for name in fields_in_class_order(type(cfg)):
            if name != field:
                assert getattr(cfg, name) == getattr(getattr(xq, cls_name)(), name)


@pytest.mark.parametrize("cls_name", ["MOEConfigV2", "EmbeddingConfigV2"])
def test_no_arguments_no_other_attributes(xq, cls_name):
    cls = getattr(xq, cls_name)
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(hidden_size=128)
    cfg = cls()
    with pytest.raises(AttributeError):
        cfg.hidden_sise = 128  # a typo must not pass silently
    public = {n for n in dir(cls) if not n.startswith("__")}
    assert public == set(fields_in_class_order(cls)) | {"_pybind11_conduit_v1_"}


def test_objects_are_independent(xq):
    a, b = xq.MOEConfigV2(), xq.MOEConfigV2()
    a.hidden_size = 256
    assert b.hidden_size == 4096
