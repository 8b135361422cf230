"""An engine between calls costs the machine nothing: a few milliseconds after
its last call the module's worker threads sleep until the next one.

Each run is a fresh interpreter (the workers belong to the process), whose
main thread only sleeps while the process's CPU time is read, so every
microsecond counted is a worker's. A worker still spinning shows as CPU time
close to the window's wall time (8 workers spinning through 300 ms: 2.4 s);
a sleeping one as nothing, whatever else the machine is doing."""
import pytest

import xq_testlib as lib

CHILD = """
import resource, time
import numpy as np
import _xq_moe_C as xq
import xq_testlib as lib

def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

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
before = cpu_s()
time.sleep(0.3)
print("idle cpu us", round((cpu_s() - before) * 1e6))
"""


@pytest.mark.parametrize("power_saving", ["0", "1"])
def test_workers_sleep_within_milliseconds_of_the_last_call(power_saving):
    proc = lib.run_python(lib.module_dir(), CHILD, env={"XQ_POWER_SAVING": power_saving})
    line = [l for l in proc.stdout.splitlines() if l.startswith("idle cpu us")][-1]
    used_us = int(line.split()[-1])
    # Waking, counting itself asleep and the rusage calls themselves: well
    # under a millisecond in all; 20 ms leaves room for a loaded CI machine.
    assert used_us < 20000, f"the workers used {used_us} us of CPU in 300 ms after 10 ms idle"
