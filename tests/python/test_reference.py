"""The NumPy reference's fused multiply-add against the C library's fmaf: the
engine tests trust it to reproduce the CPU chains bit for bit."""
import ctypes
import ctypes.util

import numpy as np
import pytest

import moe_reference as ref


@pytest.fixture(scope="module")
def fmaf():
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    f = libm.fmaf
    f.restype = ctypes.c_float
    f.argtypes = [ctypes.c_float] * 3
    return lambda a, b, c: np.float32(f(a, b, c))


def test_double_rounding_case(fmaf):
    # a * b + c lies just below the midpoint between two fp32 values, by less
    # than a float64 ulp: rounding to float64 first lands on the midpoint, and
    # ties-to-even then picks the wrong neighbour. Round-to-odd must not.
    a = np.float32(2.0 ** -24 * (1 + 2.0 ** -23))
    b = np.float32(1 - 2.0 ** -23)
    c = np.float32(1 + 2.0 ** -23)
    naive = np.float32(np.float64(a) * np.float64(b) + np.float64(c))
    want = fmaf(a, b, c)
    assert want == c and naive != want
    assert ref.fma32(a, b, c) == want


def test_random_triples_match_fmaf(fmaf, rng):
    n = 20000
    a = rng.standard_normal(n).astype(np.float32)
    b = (rng.standard_normal(n) * 2.0 ** rng.integers(-30, 30, n)).astype(np.float32)
    c = (rng.standard_normal(n) * 2.0 ** rng.integers(-30, 30, n)).astype(np.float32)
    c[::7] = -(a[::7] * b[::7])  # heavy cancellation
    c[::11] = 0.0
    c[::13] = -0.0
    got = ref.fma32(a, b, c)
    want = np.array([fmaf(x, y, z) for x, y, z in zip(a, b, c)], np.float32)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def test_bf16_rounding_ties_to_even():
    x = np.array([1.0, 1 + 2.0 ** -8, 1 + 3 * 2.0 ** -8, 1 + 2.0 ** -8 + 2.0 ** -20, -2.5],
                 np.float32)
    got = ref.bf16_bits_to_f32(ref.f32_to_bf16_bits(x))
    assert got.tolist() == [1.0, 1.0, 1 + 2.0 ** -6, 1 + 2.0 ** -7, -2.5]
