"""Faults a caller can run into from Python, each in the form it was met:
a fork() after the backend started, a configuration the machine cannot give a
worker, a process restricted to some of the CPUs, sizes that wrap, a scale
grid the construction would read past.

Whatever starts the backend runs in a fresh interpreter (the backend belongs
to the process and is never made again), with a timeout, so that a hang or a
crash fails one test instead of the run."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import xq_testlib as lib

# A tiny BF16 layer, built and run in a child interpreter; `prefill()` gives
# cpu_prefill's output for a fixed routing, `reference` the NumPy layer's.
CHILD_LAYER = """
    import os, sys
    import numpy as np
    import _xq_moe_C as xq
    import xq_testlib as lib
    rng = np.random.default_rng(5)
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    engine = data.build(xq.MOE_BF16, cfg)
    ids, w = lib.routing(rng, 5, cfg.top_k, cfg.expert_num, empty=0.2)
    x = lib.rows(rng, 5, cfg.hidden_size, "bf16")
    def prefill(e=engine):
        return lib.prefill(e, cfg.top_k, ids, w, x, cfg.hidden_size)
    want = prefill()
"""


def run_child(code, timeout=120, env=None):
    return lib.run_python(lib.module_dir(), textwrap.dedent(CHILD_LAYER) + textwrap.dedent(code),
                          timeout=timeout,
                          env={"XQ_THREADS": "2", **(env or {})})


def test_os_fork_child_runs_prefill_and_builds_engines():
    """The child inherits the backend without its workers: its first job
    starts fresh ones, on the engines' weights that the fork copied."""
    proc = run_child("""
        import time
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                same = np.array_equal(prefill().view(np.uint32), want.view(np.uint32))
                other = data.build(xq.MOE_BF16, cfg)
                same = same and np.array_equal(prefill(other).view(np.uint32), want.view(np.uint32))
                code = 0 if same else 3
            finally:
                os._exit(code)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                sys.exit("the forked child hung")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0, os.waitstatus_to_exitcode(status)
        # The parent's workers still serve it.
        assert np.array_equal(prefill().view(np.uint32), want.view(np.uint32))
        print("fork ok")
    """)
    assert "fork ok" in proc.stdout


def test_multiprocessing_fork_children_run_prefill():
    proc = run_child("""
        import multiprocessing as mp

        def child(q):
            q.put(prefill().tobytes())

        ctx = mp.get_context("fork")
        q = ctx.Queue()
        procs = [ctx.Process(target=child, args=(q,)) for _ in range(2)]
        for p in procs:
            p.start()
        results = [q.get(timeout=60) for _ in procs]
        for p in procs:
            p.join(timeout=60)
            assert p.exitcode == 0, p.exitcode
        assert all(r == want.tobytes() for r in results)
        with ctx.Pool(2) as pool:
            assert pool.apply_async(prefill).get(timeout=60).tobytes() == want.tobytes()
        print("multiprocessing ok")
    """)
    assert "multiprocessing ok" in proc.stdout


def test_start_without_workers_is_refused_and_a_valid_one_follows():
    """More processes than cores would start a backend with no worker, which
    every later job and engine of the process would fail on."""
    proc = lib.run_python(lib.module_dir(), """
        import os
        import numpy as np
        import _xq_moe_C as xq
        import xq_testlib as lib
        rng = np.random.default_rng(3)
        cfg = lib.small_cfg(xq, num_processes=4 * os.cpu_count())
        data = lib.LayerData(rng, cfg, "bf16")
        try:
            data.build(xq.MOE_BF16, cfg)
            raise SystemExit("built")
        except RuntimeError as e:
            assert "would have no worker thread" in str(e) and "processes share" in str(e), e
        cfg.num_processes = 1
        engine = data.build(xq.MOE_BF16, cfg)
        ids, w = lib.routing(rng, 3, cfg.top_k, cfg.expert_num)
        x = lib.rows(rng, 3, cfg.hidden_size, "bf16")
        out = lib.prefill(engine, cfg.top_k, ids, w, x, cfg.hidden_size)
        import moe_reference as ref
        lib.assert_bits_equal(out, ref.forward_exact(data.layer, ids, w, x), "after the refused start")
        e = xq.EmbeddingConfigV2()
        e.num_embeddings, e.embedding_dim = 4, 8
        table = np.arange(32, dtype=np.uint16).reshape(4, 8)
        emb = xq.XQEmbedding(e, table.ctypes.data)
        got = np.zeros((1, 8), np.uint16)
        emb.prefill(1, np.array([2], np.int32).ctypes.data, got.ctypes.data)
        assert (got[0] == table[2]).all()
        print("valid start ok")
    """, timeout=120)
    assert "valid start ok" in proc.stdout


def _core_of(cpu):
    topo = f"/sys/devices/system/cpu/cpu{cpu}/topology/"
    return tuple(open(topo + f).read().strip() for f in ("physical_package_id", "core_id"))


# A child restricted to `cpus` starts the backend through an engine, runs a
# prefill, and reports every thread's own CPU list and the backend's lines.
RESTRICTED_CHILD = CHILD_LAYER + """
    assert np.array_equal(prefill().view(np.uint32), want.view(np.uint32))
    for tid in os.listdir("/proc/self/task"):
        for line in open(f"/proc/self/task/{tid}/status"):
            if line.startswith("Cpus_allowed_list:"):
                print("thread", tid, line.split()[1])
"""


def _cpu_list(text):
    cpus = set()
    for item in text.split(","):
        a, _, b = item.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


@pytest.mark.parametrize("how, take, env", [
    ("sched_setaffinity", 1, {"XQ_THREADS": ""}),
    ("sched_setaffinity", 2, {"XQ_THREADS": "64"}),
    ("taskset", 2, {"XQ_THREADS": "", "XQ_THREAD_BINDING": "node"}),
])
def test_workers_stay_inside_a_restricted_affinity(how, take, env):
    """The backend sizes and places its workers from the CPUs the process may
    use, not from every online CPU: each worker's own mask lies inside the
    set, and the default count is the set's cores."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("this process may use only one CPU, which leaves nothing to restrict")
    cpus = allowed[-take:]  # CPU 0 stays out whenever it can
    cores = len({_core_of(c) for c in cpus})
    code = textwrap.dedent(RESTRICTED_CHILD)
    if how == "sched_setaffinity":
        code = f"import os\nos.sched_setaffinity(0, {cpus!r})\n" + code
        proc = lib.run_python(lib.module_dir(), code, env=env, timeout=120)
    else:
        full_env = {**os.environ, "XQ_TEST_SEED": str(lib.SEED), **env}
        prelude = f"import sys\nsys.path[:0] = [{lib.module_dir()!r}, {lib.HERE!r}]\n"
        proc = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", prelude + code],
                              capture_output=True, text=True, env=full_env, timeout=120, cwd=lib.HERE)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    if env["XQ_THREADS"] == "64":
        assert f"XQ_THREADS 64 exceeds physical cores per GPU ({cores}), adjusting to {cores}" in lines
    else:
        assert any(l.startswith(f"Auto-calculated threads per process: {cores} ") for l in lines), lines
    workers = [l for l in lines if l.startswith("Backend_NUMA[0] init, thread_id: ")]
    assert len(workers) == cores, lines
    threads = {int(l.split()[1]): _cpu_list(l.split()[2]) for l in lines if l.startswith("thread ")}
    # The interpreter's threads and every worker.
    assert len(threads) > cores and all(mask <= set(cpus) for mask in threads.values()), (cpus, threads)


@pytest.mark.parametrize("field, value", [
    ("expert_num", -3), ("intermediate_size", -32), ("group_max_len", -5), ("max_num_seqs", -1),
    ("hidden_size", -4096), ("top_k", -8), ("expert_num", 0), ("top_k", 0), ("hidden_size", 0),
    ("intermediate_size", 0), ("max_num_seqs", 0), ("group_max_len", 0),
])
def test_sizes_that_can_never_be_valid_are_refused(xq, rng, field, value):
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    setattr(cfg, field, value)
    with pytest.raises(ValueError, match=f"{field} must be at least 1, got {value}"):
        data.build(xq.MOE_BF16, cfg)


def test_max_batch_size_is_a_size_only_for_the_gpu_pool(xq, rng):
    cfg = lib.small_cfg(xq, max_batch_size=0)
    data = lib.LayerData(rng, cfg, "bf16")
    data.build(xq.MOE_BF16, cfg)  # no pool: an unused zero stays accepted
    cfg.max_batch_size = -1
    with pytest.raises(ValueError, match="max_batch_size must not be negative"):
        data.build(xq.MOE_BF16, cfg)
    cfg.max_batch_size, cfg.use_gpu_prefill = 0, True
    with pytest.raises(ValueError, match="max_batch_size must be at least 1"):
        data.build(xq.MOE_BF16, cfg)


def test_layers_only_the_cpu_kernels_cannot_serve_are_still_built(xq, rng):
    # Block rows of 16: the GPU path could serve it; the CPU paths refuse it.
    cfg = lib.small_cfg(xq, stride=16)
    engine = lib.LayerData(rng, cfg, "bf16").build(xq.MOE_BF16, cfg)
    ids, w = lib.routing(rng, 2, cfg.top_k, cfg.expert_num)
    x = lib.rows(rng, 2, cfg.hidden_size, "bf16")
    with pytest.raises(ValueError, match="multiple of 32"):
        lib.prefill(engine, cfg.top_k, ids, w, x, cfg.hidden_size)


@pytest.mark.parametrize("rows, dim", [(2**62, 8), (2**60 + 1, 8), (2**63 - 1, 1)])
def test_embedding_sizes_that_wrap_are_refused(xq, rows, dim):
    cfg = xq.EmbeddingConfigV2()
    cfg.num_embeddings, cfg.embedding_dim = rows, dim
    table = np.zeros(8, np.uint16)
    with pytest.raises(ValueError, match="not a valid table size"):
        xq.XQEmbedding(cfg, table.ctypes.data)


def test_scale_grid_the_construction_would_read_past_is_refused():
    """One FP8 expert, hidden = intermediate = 192, blocks of 64 rows, groups
    of 96 x 128: the caller's grid has two row groups per projection, the
    copy would read a third. The scales end at a page the process may not
    read, as a caller's tensor may; run in a child so that a read past it
    fails this test and not the run."""
    proc = lib.run_python(lib.module_dir(), """
        import ctypes, mmap
        import numpy as np
        import _xq_moe_C as xq
        import xq_testlib as lib
        cfg = lib.small_cfg(xq, expert_num=1, hidden_size=192, intermediate_size=192, stride=64,
                            groupN=96, groupK=128, has_gate_proj=True)
        grid = 2 * 2  # ceil(192 / 96) x ceil(192 / 128)
        w13 = np.zeros((1, 2, 192, 192), np.uint8)
        w2 = np.zeros((1, 192, 192), np.uint8)

        def guarded(n):
            # n floats ending where a PROT_NONE page begins.
            page = mmap.PAGESIZE
            buf = mmap.mmap(-1, 2 * page)
            base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
            libc = ctypes.CDLL(None)
            assert libc.mprotect(ctypes.c_void_p(base + page), page, 0) == 0
            return buf, base + page - 4 * n

        keep13, s13 = guarded(2 * grid)
        keep2, s2 = guarded(grid)
        for cls in ("MOE_FP8", "MOE_FP8_FP16"):
            try:
                getattr(xq, cls)(cfg, w13.ctypes.data, w2.ctypes.data, s13, s2)
                raise SystemExit(cls + " built")
            except ValueError as e:
                msg = str(e)
                assert "stride=64, groupN=96, groupK=128" in msg and "past its grid" in msg, msg
        print("refused")
    """, timeout=120)
    assert "refused" in proc.stdout
