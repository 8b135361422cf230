"""ctypes access to the CUDA runtime stand-in that the python-sim build of the
module is linked against: the runtime calls a test needs to make device
buffers and streams, and the stand-in's hooks (pause a stream, inject a
failure, read the operation log and the pinned registry).

Only usable in a process that imported the python-sim module: the hooks act
on the stand-in instance the module itself calls."""
import ctypes

import numpy as np

H2D, D2H = 1, 2  # cudaMemcpyKind


class Op(ctypes.Structure):
    _fields_ = [("function", ctypes.c_char_p), ("stream", ctypes.c_void_p),
                ("bytes", ctypes.c_size_t), ("kind", ctypes.c_int), ("result", ctypes.c_int),
                ("dst", ctypes.c_void_p), ("src", ctypes.c_void_p),
                ("host_pinned", ctypes.c_int)]


def _loaded_library(fragment):
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if fragment in path:
                return path
    raise RuntimeError(f"{fragment} is not loaded: import the python-sim module first")


class Sim:
    def __init__(self):
        import _xq_moe_C  # noqa: F401  (loads the stand-in)
        lib = ctypes.CDLL(_loaded_library("libxq_cudasim"))
        self.lib = lib
        vp, sz = ctypes.c_void_p, ctypes.c_size_t
        for name, args in [("cudaMalloc", [ctypes.POINTER(vp), sz]), ("cudaFree", [vp]),
                           ("cudaMemcpy", [vp, vp, sz, ctypes.c_int]),
                           ("cudaStreamCreate", [ctypes.POINTER(vp)]),
                           ("cudaStreamDestroy", [vp]), ("cudaStreamSynchronize", [vp]),
                           ("cudasim_pause_stream", [vp]), ("cudasim_resume_stream", [vp]),
                           ("cudasim_log_entry", [sz, ctypes.POINTER(Op)]),
                           ("cudasim_pinned_range", [sz, ctypes.POINTER(vp),
                                                     ctypes.POINTER(sz)])]:
            f = getattr(lib, name)
            f.argtypes, f.restype = args, ctypes.c_int
        lib.cudasim_inject_failure.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_int]
        lib.cudasim_inject_failure.restype = None
        for name in ("cudasim_log_size", "cudasim_pinned_count", "cudasim_device_allocations",
                     "cudasim_device_bytes"):
            getattr(lib, name).restype = sz
        for name in ("cudasim_reset", "cudasim_clear_log", "cudasim_resume_all"):
            getattr(lib, name).restype = None
        lib.cudasim_set_compute_capability.argtypes = [ctypes.c_int]
        lib.cudasim_set_compute_capability.restype = None

    def check(self, err, what):
        if err != 0:
            raise RuntimeError(f"{what} failed with CUDA error {err}")

    # device memory and streams
    def stream(self):
        s = ctypes.c_void_p()
        self.check(self.lib.cudaStreamCreate(ctypes.byref(s)), "cudaStreamCreate")
        return s.value

    def sync(self, stream):
        self.check(self.lib.cudaStreamSynchronize(stream), "cudaStreamSynchronize")

    def malloc(self, nbytes):
        p = ctypes.c_void_p()
        self.check(self.lib.cudaMalloc(ctypes.byref(p), nbytes), "cudaMalloc")
        return p.value

    def free(self, ptr):
        self.check(self.lib.cudaFree(ptr), "cudaFree")

    def to_device(self, array):
        array = np.ascontiguousarray(array)
        ptr = self.malloc(array.nbytes)
        self.check(self.lib.cudaMemcpy(ptr, array.ctypes.data, array.nbytes, H2D), "cudaMemcpy")
        return ptr

    def peek(self, ptr, shape, dtype):
        """A copy of device memory read directly, without a runtime call: the
        stand-in's device memory is host memory, and cudaMemcpy would wait for
        paused streams."""
        n = int(np.prod(shape)) * np.dtype(dtype).itemsize
        return np.frombuffer(ctypes.string_at(ptr, n), dtype=dtype).reshape(shape).copy()

    # hooks
    def pause(self, stream):
        self.check(self.lib.cudasim_pause_stream(stream), "cudasim_pause_stream")

    def resume(self, stream):
        self.check(self.lib.cudasim_resume_stream(stream), "cudasim_resume_stream")

    def inject_failure(self, function, error, skip=0, count=1):
        self.lib.cudasim_inject_failure(function.encode(), error, skip, count)

    def reset(self):
        self.lib.cudasim_reset()

    def set_compute_capability(self, major_minor):
        """What the device reports (e.g. 75); 0 restores the build's."""
        self.lib.cudasim_set_compute_capability(major_minor)

    def clear_log(self):
        self.lib.cudasim_clear_log()

    def log(self, function=None):
        out, op, i = [], Op(), 0
        while self.lib.cudasim_log_entry(i, ctypes.byref(op)) == 0:
            i += 1
            name = op.function.decode()
            if function is None or name == function:
                out.append((name, op.stream, op.bytes, op.kind, op.result))
        return out

    def pinned(self):
        out, base, nbytes = [], ctypes.c_void_p(), ctypes.c_size_t()
        while self.lib.cudasim_pinned_range(len(out), ctypes.byref(base),
                                            ctypes.byref(nbytes)) == 0:
            out.append((base.value, nbytes.value))
        return out

    def pinned_bytes(self):
        return sum(b for _, b in self.pinned())

    def device_allocations(self):
        return self.lib.cudasim_device_allocations()
