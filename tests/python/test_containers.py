"""The module in an ordinary container, under the restrictions themselves:
a seccomp filter that refuses the memory-policy calls (a container runtime's
default profile without CAP_SYS_NICE), a libnuma whose numa_available() is
-1 (libnuma from 2.0.19 under that profile, or a kernel without NUMA), and a
pids limit smaller than the worker count.

Each run is a fresh interpreter, since the backend belongs to the process.
The restrictions come from test tools of the build tree (XQ_BUILD_DIR):
tests/cpp/backend/no_mempolicy_launcher and numa_unavailable_shim.so, which
also ends the process if the module calls libnuma after numa_available()."""
import os
import subprocess
import sys
import textwrap

import pytest

import test_readme
import xq_testlib as lib

# The README's example, then a quantised class and the embedding table, whose
# buffers also come from the node allocator; every output as its bytes' hex.
CHILD = test_readme.readme_example() + textwrap.dedent("""
    import hashlib
    import xq_testlib as lib
    qcfg = lib.small_cfg(xq, groupN=1, groupK=32, stride=32)
    E, H, I = qcfg.expert_num, qcfg.hidden_size, qcfg.intermediate_size
    codes13 = rng.integers(0, 256, (E, 1, I, H // 2), dtype=np.uint8)
    codes2 = rng.integers(0, 256, (E, H, I // 2), dtype=np.uint8)
    s13 = bf16(rng.uniform(0.01, 0.05, (E, 1, I, H // 32)))
    s2 = bf16(rng.uniform(0.01, 0.05, (E, H, I // 32)))
    q = xq.MOE_WNA16(qcfg, codes13.ctypes.data, codes2.ctypes.data, s13.ctypes.data, s2.ctypes.data)
    qids, qw = lib.routing(rng, 7, qcfg.top_k, E, empty=0.2)
    qx = lib.rows(rng, 7, H, "bf16")
    qout = lib.prefill(q, qcfg.top_k, qids, qw, qx, H)
    ecfg = xq.EmbeddingConfigV2()
    ecfg.num_embeddings, ecfg.embedding_dim = 50, 64
    table = bf16(rng.normal(size=(50, 64)))
    emb = xq.XQEmbedding(ecfg, table.ctypes.data)
    rows = np.zeros((3, 64), np.uint16)
    emb.prefill(3, np.array([4, 49, 0], np.int32).ctypes.data, rows.ctypes.data)
    assert (rows == table[[4, 49, 0]]).all()
    for name, a in (("bf16", out), ("wna16", qout), ("embedding", rows)):
        print("output", name, hashlib.sha256(a.tobytes()).hexdigest())
""")


def build_tool(name):
    build = os.environ.get("XQ_BUILD_DIR")
    path = os.path.join(build, "tests", "cpp", "backend", name) if build else ""
    if not os.path.exists(path):
        pytest.skip(f"needs {name} from a build tree with tests (set XQ_BUILD_DIR)")
    return path


def run_child(code, prefix=(), env=None, preexec_fn=None):
    prelude = f"import sys\nsys.path[:0] = [{lib.module_dir()!r}, {lib.HERE!r}]\n"
    full_env = {**os.environ, "XQ_TEST_SEED": str(lib.SEED), "XQ_THREADS": "2", **(env or {})}
    for name in ("XQ_THREAD_BINDING", "XQ_POWER_SAVING", "LD_PRELOAD"):
        if name not in (env or {}):
            full_env.pop(name, None)
    return subprocess.run([*prefix, sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          env=full_env, timeout=120, cwd=lib.HERE, preexec_fn=preexec_fn)


@pytest.fixture(scope="module")
def unrestricted():
    proc = run_child(CHILD)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.count("output ") == 3
    return proc


NO_BINDING = "Backend_NUMA: the system refuses memory binding (set_mempolicy: Operation not permitted)"
NO_NUMA = "Backend_NUMA: NUMA placement is off: libnuma reports NUMA unavailable"
REMEDY = "Run with CAP_SYS_NICE (docker run --cap-add SYS_NICE) for node-local memory."


@pytest.mark.parametrize("seccomp, numa_unavailable, line, remedy", [
    (True, False, NO_BINDING, True),
    (False, True, NO_NUMA + " (numa_available() < 0)", False),
    (True, True, NO_NUMA + " (get_mempolicy: Operation not permitted)", True),
])
def test_restricted_start_computes_the_same_bits_and_says_so_once(unrestricted, seccomp, numa_unavailable,
                                                                 line, remedy):
    """The start-up transcript and every output match the unrestricted run
    bit for bit; standard error gains exactly one line (libnuma's per-call
    complaints and the refused start are gone)."""
    prefix = [build_tool("no_mempolicy_launcher")] if seccomp else []
    env = {"LD_PRELOAD": build_tool("numa_unavailable_shim.so")} if numa_unavailable else {}
    proc = run_child(CHILD, prefix, env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == unrestricted.stdout
    err = proc.stderr.splitlines()
    assert err[1:] == unrestricted.stderr.splitlines(), proc.stderr
    assert err[0].startswith(line) and err[0].endswith(REMEDY) == remedy, err[0]


def pids_cgroup_parent():
    """A pids controller hierarchy this process may make cgroups in, or None."""
    v1 = "/sys/fs/cgroup/pids"
    if os.path.isfile(os.path.join(v1, "cgroup.procs")):
        return v1 if os.access(v1, os.W_OK) else None
    v2 = "/sys/fs/cgroup"
    try:
        if "pids" in open(os.path.join(v2, "cgroup.subtree_control")).read().split():
            return v2 if os.access(v2, os.W_OK) else None
    except OSError:
        pass
    return None


# Under a pids limit that leaves room for one thread more than the
# interpreter has, the first engine (two workers) must fail with the
# RuntimeError and leave no thread; the next one starts once the limit
# allows, or with fewer threads.
PIDS_CHILD = textwrap.dedent("""
    import os, re
    import numpy as np
    import _xq_moe_C as xq
    import moe_reference as ref
    import xq_testlib as lib
    limit = sys.argv[1]
    rng = np.random.default_rng(9)
    cfg = lib.small_cfg(xq)
    data = lib.LayerData(rng, cfg, "bf16")
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    open(limit, "w").write(str(before + 1))
    try:
        data.build(xq.MOE_BF16, cfg)
        raise SystemExit("built under the limit")
    except RuntimeError as e:
        message = str(e)
    assert re.fullmatch(r"Backend_NUMA: started 1 of the 2 worker threads needed: cannot start worker thread 1: "
                        r"Resource temporarily unavailable\\. .*set XQ_THREADS to fewer threads\\.", message), message
    assert threads() == before, (threads(), before)
    if REMEDY == "raise the limit":
        open(limit, "w").write("max")
    else:
        os.environ["XQ_THREADS"] = "1"
    engine = data.build(xq.MOE_BF16, cfg)
    ids, w = lib.routing(rng, 5, cfg.top_k, cfg.expert_num, empty=0.2)
    x = lib.rows(rng, 5, cfg.hidden_size, "bf16")
    lib.assert_bits_equal(lib.prefill(engine, cfg.top_k, ids, w, x, cfg.hidden_size),
                          ref.forward_exact(data.layer, ids, w, x), "after the refused start")
    print("pids ok", threads() - before)
""")


@pytest.mark.parametrize("remedy, workers", [("raise the limit", 2), ("fewer threads", 1)])
def test_pids_limit_refuses_the_start_and_the_next_one_works(remedy, workers):
    if (os.cpu_count() or 1) < 2 or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs, so that two workers are asked for")
    parent = pids_cgroup_parent()
    if parent is None:
        pytest.skip("no writable pids cgroup hierarchy (needs root and the pids controller)")
    group = os.path.join(parent, f"xq-test-{os.getpid()}-{workers}")
    os.mkdir(group)
    try:
        def enter():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        code = f"REMEDY = {remedy!r}\n" + PIDS_CHILD
        proc = run_child(code.replace("sys.argv[1]", repr(os.path.join(group, "pids.max"))),
                         env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}, preexec_fn=enter)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert f"pids ok {workers}" in proc.stdout.splitlines(), proc.stdout
    finally:
        os.rmdir(group)
