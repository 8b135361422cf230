"""MoE layers on a machine shared with other work: default settings beside
busy processes, as ratios to the same run's quiet figures.

The layer is 64 experts, hidden 2048, intermediate 768, top 8, BF16
activations, with BF16 weights and with WNA16 (4-bit) weights. For each count
of busy processes (none, 1, CPUs/4, CPUs/2; each `sh -c 'while :; do :; done'`,
unpinned, as any other service on the machine would be) it times

  - one-token calls: `cpu_prefill` with one token, 1000 calls cycling through
    64 routings: median, 90th percentile and mean per call;
  - a 512-token prefill: the median of several calls.

Every figure is also given as a ratio to the quiet figure of the same module
and format in the same run, and the ratios are checked against the targets:
one-token median at most 1.5x quiet with 1 and CPUs/4 busy processes and 2.5x
with CPUs/2, one-token mean at most 3x the quiet median in every row (a heavy
tail counts), prefill 512 at most 1.4x with CPUs/4.

With several `--module` directories (say the build of the commit before a
change and the new one) each module runs in its own process and the rows
alternate between them under the same load, so the quiet rows compare them
side by side: `--module old=/path/to/python --module new=build/avx512/python`.
Environment variables for one module's process follow its directory after an
`@`, comma-separated: `--module 7w=build/avx512/python@XQ_THREADS=7`.

    python bench/shared_machine.py [--module [name=]dir ...] [--formats bf16,wna16]
                                   [--calls 1000] [--prefill-calls 7] [--busy 0,1,2,4] [--rounds 1]

With `--rounds n` the whole sequence runs n times, each time with the given
number of calls, and every figure is taken over the calls of all rounds: the
modules take turns in short stretches, so a slow minute of the machine falls
on all of them alike (this VM's quiet figures wander by 5-10% from minute to
minute, more than the differences worth measuring).

This is a benchmark, not a test: it prints figures and exits 0 whatever they
are. Other load already on the machine shows in every row; the load average
is printed first.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
E, H, I, K = 64, 2048, 768, 8
ROUTINGS = 64
PREFILL = 512

# The child: builds the layers of one module, then answers one measurement per
# line of standard input with one JSON line.
CHILD = r"""
import json, os, sys, time
import numpy as np
# The backend's start-up lines go to standard output: answers take a copy of it.
answers = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
sys.path.insert(0, sys.argv[1])
import _xq_moe_C as xq

E, H, I, K, ROUTINGS, PREFILL = %d, %d, %d, %d, %d, %d

def bf16(a):
    return (np.asarray(a, np.float32).view(np.uint32) >> 16).astype(np.uint16)

rng = np.random.default_rng(1)
def config(**fields):
    cfg = xq.MOEConfigV2()
    cfg.expert_num, cfg.top_k, cfg.hidden_size, cfg.intermediate_size = E, K, H, I
    cfg.group_max_len = PREFILL
    cfg.use_gpu_prefill = False
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg

def layer(fmt):
    if fmt == "bf16":
        w13 = bf16(rng.normal(0, H ** -0.5, (E, 2, I, H)).astype(np.float32))
        w2 = bf16(rng.normal(0, I ** -0.5, (E, H, I)).astype(np.float32))
        return xq.MOE_BF16(config(), w13.ctypes.data, w2.ctypes.data)
    # WNA16: two 4-bit codes per byte, one bf16 scale per 32 inputs of a row.
    w13 = rng.integers(0, 256, (E, 2, I, H // 2), dtype=np.uint8)
    w2 = rng.integers(0, 256, (E, H, I // 2), dtype=np.uint8)
    s13 = bf16(np.full((E, 2, I, H // 32), 0.02, np.float32))
    s2 = bf16(np.full((E, H, I // 32), 0.02, np.float32))
    return xq.MOE_WNA16(config(stride=32, groupN=1, groupK=32), w13.ctypes.data, w2.ctypes.data,
                        s13.ctypes.data, s2.ctypes.data)

formats = sys.argv[2].split(",")
layers = {f: layer(f) for f in formats}
ids = np.stack([rng.choice(E, K, replace=False) for _ in range(max(ROUTINGS, PREFILL))]).astype(np.int32)
wts = rng.random(ids.shape, np.float32)
x = bf16(rng.normal(size=(PREFILL, H)).astype(np.float32))
out = np.empty((PREFILL, H), np.float32)
print(json.dumps({"ready": True}), file=answers, flush=True)

for line in sys.stdin:
    fmt, what, calls = line.split()
    calls = int(calls)
    m = layers[fmt]
    if what == "token":
        def call(i):
            r = i %% ROUTINGS
            m.cpu_prefill(1, K, ids[r].ctypes.data, wts[r].ctypes.data, x[r].ctypes.data, out.ctypes.data)
        for i in range(50):
            call(i)
    else:
        def call(i):
            m.cpu_prefill(PREFILL, K, ids.ctypes.data, wts.ctypes.data, x.ctypes.data, out.ctypes.data)
        call(0)
    times = []
    for i in range(calls):
        t0 = time.perf_counter_ns()
        call(i)
        times.append((time.perf_counter_ns() - t0) / 1e6)
    print(json.dumps({"times": times}), file=answers, flush=True)
""" % (E, H, I, K, ROUTINGS, PREFILL)


class Module:
    def __init__(self, name, path, formats, env):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, path, ",".join(formats)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if not json.loads(self.proc.stdout.readline()).get("ready"):
            raise RuntimeError(f"{name}: the child did not start")

    def measure(self, fmt, what, calls):
        self.proc.stdin.write(f"{fmt} {what} {calls}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name}: the child ended")
        return json.loads(line)["times"]

    # Stopped while another module is measured, so that its idle workers
    # (which may poll) do not disturb that one.
    def pause(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self):
        self.resume()
        self.proc.stdin.close()
        self.proc.wait()


def busy(n):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]


def stop(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def percentile(xs, q):
    s = sorted(xs)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    cpus = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", action="append", default=[],
                    help="[name=]directory holding _xq_moe_C (default: build/avx512/python)")
    ap.add_argument("--formats", default="bf16,wna16")
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--prefill-calls", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--busy", default=",".join(str(b) for b in sorted({0, 1, max(1, cpus // 4), max(1, cpus // 2)})))
    args = ap.parse_args()
    specs = args.module or [os.path.join(ROOT, "build", "avx512", "python")]
    formats = args.formats.split(",")
    loads = [int(b) for b in args.busy.split(",")]
    if loads[0] != 0:
        loads.insert(0, 0)

    print(f"CPUs {cpus}, load average {os.getloadavg()[0]:.2f}, "
          f"XQ_THREADS={os.environ.get('XQ_THREADS', '(default)')}, busy processes {loads}")
    modules = []
    for spec in specs:
        spec, _, assignments = spec.partition("@")
        name, _, path = spec.rpartition("=")
        env = dict(os.environ)
        env.update(a.split("=", 1) for a in assignments.split(",") if a)
        modules.append(Module(name or path, os.path.abspath(path), formats, env))

    figures = {}  # (module, format, busy) -> figure -> one value per round
    try:
        for round_no in range(args.rounds):
            # Each round starts with another module: the first to run after a
            # pause is measured on a machine in another state.
            order = modules[round_no % len(modules):] + modules[:round_no % len(modules)]
            for n in loads:
                procs = busy(n)
                time.sleep(0.3)
                try:
                    for fmt in formats:
                        for m in order:
                            m.resume()
                            tok = m.measure(fmt, "token", args.calls)
                            pre = m.measure(fmt, "prefill", args.prefill_calls)
                            # Let this module's workers go idle before the next one runs.
                            time.sleep(0.2)
                            if len(modules) > 1:
                                m.pause()
                            f = figures.setdefault((m.name, fmt, n), {"tok": [], "pre": [], "rounds": []})
                            f["tok"] += tok
                            f["pre"] += pre
                            f["rounds"].append((statistics.median(tok), statistics.median(pre)))
                finally:
                    stop(procs)
    finally:
        for m in modules:
            m.close()

    rows = []
    quiet = {}
    for n in loads:
        for fmt in formats:
            for m in modules:
                tok, pre = figures[(m.name, fmt, n)]["tok"], figures[(m.name, fmt, n)]["pre"]
                r = dict(module=m.name, fmt=fmt, busy=n, med=statistics.median(tok), p90=percentile(tok, 0.9),
                         mean=statistics.fmean(tok), pre=statistics.median(pre))
                if n == 0:
                    quiet[(m.name, fmt)] = r
                rows.append(r)

    print()
    print("| module | format | busy | 1 token median / p90 / mean ms | median ratio | mean ratio "
          "| prefill 512 ms | ratio | targets |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        q = quiet[(r["module"], r["fmt"])]
        med_ratio, mean_ratio, pre_ratio = r["med"] / q["med"], r["mean"] / q["med"], r["pre"] / q["pre"]
        missed = []
        if r["busy"]:
            med_limit = 2.5 if r["busy"] >= max(2, cpus // 2) else 1.5
            if med_ratio > med_limit:
                missed.append(f"median > {med_limit}x")
            if mean_ratio > 3:
                missed.append("mean > 3x")
            if r["busy"] == max(1, cpus // 4) and pre_ratio > 1.4:
                missed.append("prefill > 1.4x")
        print(f"| {r['module']} | {r['fmt']} | {r['busy']} | {r['med']:.2f} / {r['p90']:.2f} / {r['mean']:.2f} "
              f"| {med_ratio:.2f} | {mean_ratio:.2f} | {r['pre']:.1f} | {pre_ratio:.2f} "
              f"| {'missed: ' + ', '.join(missed) if missed else 'met'} |")
    if len(modules) > 1:
        # Paired by round: each round's figures against the first module's of
        # the same round, so a slow minute of the machine cancels out.
        print()
        base = modules[0].name
        print(f"Quiet figures against {base}, the median of the rounds' ratios (lowest - highest):")
        for m in modules[1:]:
            for fmt in formats:
                a, b = figures[(base, fmt, 0)]["rounds"], figures[(m.name, fmt, 0)]["rounds"]
                cols = []
                for i, what in ((0, "1 token median"), (1, "prefill 512")):
                    r = [y[i] / x[i] for x, y in zip(a, b)]
                    cols.append(f"{what} {statistics.median(r):.3f}x ({min(r):.2f} - {max(r):.2f})")
                print(f"  {m.name} {fmt}: " + ", ".join(cols))


if __name__ == "__main__":
    main()
