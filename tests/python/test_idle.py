"""An engine between calls costs the machine nothing: a few milliseconds after
its last call the module's worker threads sleep until the next one.

Each run is a fresh interpreter (the workers belong to the process). Only the
threads started once numpy is loaded are counted: numpy's BLAS starts its own
pool at import, whose threads spin for about 0.1 s before they sleep, which
is close enough to this test's window to land in it on a fast machine. A
worker still spinning shows as CPU time close to the window's wall time
(8 workers spinning through 300 ms: 2.4 s); a sleeping one as nothing,
whatever else the machine is doing."""
import pytest

import xq_testlib as lib

CHILD = """
import os, time
import numpy as np
import xq_testlib as lib

def thread_cpu_ns():
    # Per thread: the scheduler's run time where the kernel keeps it, else
    # user and system time in clock ticks.
    cpu = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                cpu[tid] = int(f.read().split()[0])
        except FileNotFoundError:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu[tid] = (int(fields[11]) + int(fields[12])) * 10**9 // os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return cpu

not_ours = set(os.listdir("/proc/self/task"))
import _xq_moe_C as xq

rng = lib.rng_for("idle")
cfg = lib.small_cfg(xq)
E, H, I = cfg.expert_num, cfg.hidden_size, cfg.intermediate_size
w13 = lib.to_storage(rng.normal(0, H ** -0.5, (E, 1, I, H)), "bf16")
w2 = lib.to_storage(rng.normal(0, I ** -0.5, (E, H, I)), "bf16")
engine = xq.MOE_BF16(cfg, w13.ctypes.data, w2.ctypes.data)
ids, w = lib.routing(rng, 5, cfg.top_k, cfg.expert_num)
x = lib.rows(rng, 5, cfg.hidden_size, "bf16")
for _ in range(20):
    lib.prefill(engine, cfg.top_k, ids, w, x, cfg.hidden_size)
time.sleep(0.01)
before = thread_cpu_ns()
time.sleep(0.3)
after = thread_cpu_ns()
ours = [t for t in after if t not in not_ours]
print("module threads", len(ours))
print("idle cpu us", sum(after[t] - before.get(t, 0) for t in ours) // 1000)
"""


@pytest.mark.parametrize("power_saving", ["0", "1"])
def test_workers_sleep_within_milliseconds_of_the_last_call(power_saving):
    proc = lib.run_python(lib.module_dir(), CHILD, env={"XQ_POWER_SAVING": power_saving})
    lines = proc.stdout.splitlines()
    threads = int([l for l in lines if l.startswith("module threads")][-1].split()[-1])
    assert threads > 0, "no worker thread was found to measure"
    used_us = int([l for l in lines if l.startswith("idle cpu us")][-1].split()[-1])
    # Waking, counting itself asleep: well under a millisecond in all; 20 ms
    # leaves room for a loaded CI machine.
    assert used_us < 20000, f"the workers used {used_us} us of CPU in 300 ms after 10 ms idle"
