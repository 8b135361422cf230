#!/usr/bin/env python3
"""Disassembles the GPU code of a built file (the module, or a library of
its objects) per GPU target and checks the grouped GEMM kernels in it:

- every configuration the runner's dispatch can pick on a target is there,
  for each element type it serves, in all four layout variants, and no other
  configuration is (each target carries only what it can run);
- each of those kernels holds at least one tensor-core MMA instruction
  (HMMA in machine code, mma.sync in PTX);
- no function of the target, grouped GEMM or not, holds a trap or
  breakpoint instruction (what CUTLASS compiles an unsupported MMA into).

What each target must hold comes from grouped_gemm_reach.txt, which the
build writes from the same lists it compiles the kernels with.

usage: check_gpu_code.py <file with GPU code> <grouped_gemm_reach.txt>
cuobjdump and nvdisasm come from PATH or from the virtual environment's
nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm packages."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

ELEMENTS = {"bf16": "NS_10bfloat16_tE", "half": "NS_6half_tE"}
GROUPED_KERNEL = "GemmGrouped"
# The threadblock tile is the first GemmShape of the kernel's type, the stage
# count the integer right before the shared-memory clear option.
TILE = re.compile(r"GemmShapeILi(\d+)ELi(\d+)ELi32EEE")
STAGES = re.compile(r"ELi(\d+)ELNS\d*_?\d*SharedMemoryClearOptionE")
SASS_MMA = re.compile(r"\bHMMA\.")
SASS_TRAP = re.compile(r"\b(BPT\.TRAP|BRKPT|TRAP)\b")
PTX_MMA = re.compile(r"\bmma\.sync\.")
PTX_TRAP = re.compile(r"\b(trap|brkpt)\s*;")


def tool_env():
    env = dict(os.environ)
    if shutil.which("cuobjdump", path=env.get("PATH")) and shutil.which("nvdisasm", path=env.get("PATH")):
        return env
    venv_bin = os.path.join(sysconfig.get_paths()["purelib"], "nvidia", "cu13", "bin")
    env["PATH"] = venv_bin + os.pathsep + env.get("PATH", "")
    if not shutil.which("cuobjdump", path=env["PATH"]) or not shutil.which("nvdisasm", path=env["PATH"]):
        sys.exit("check_gpu_code: cuobjdump and nvdisasm not found (scripts/setup.sh installs them)")
    return env


def cuobjdump(env, *args):
    return subprocess.run(["cuobjdump", *args], env=env, check=True, capture_output=True, text=True).stdout


def functions(text, header):
    """{name: body} of a disassembly, split at each function header."""
    out = {}
    name = None
    for line in text.splitlines():
        m = header.match(line)
        if m:
            name = m.group(1)
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


def classify(name):
    """(config key, element) of a grouped GEMM kernel, else None."""
    if GROUPED_KERNEL not in name:
        return None
    tile, stages = TILE.search(name), STAGES.search(name)
    element = [e for e, tag in ELEMENTS.items() if tag in name]
    if not tile or not stages or len(element) != 1:
        sys.exit(f"check_gpu_code: cannot read the configuration of kernel {name}")
    return (int(tile.group(1)), int(tile.group(2)), int(stages.group(1))), element[0]


def read_reach(path):
    """{target: {(config key, element)}} and the configuration names."""
    want, names = {}, {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            head, targets = line.split(":")
            name, tile_m, tile_n, stages, bf16 = head.split()
            key = (int(tile_m), int(tile_n), int(stages))
            names[key] = name
            elements = ["half"] + (["bf16"] if bf16 == "true" else [])
            for target in targets.split():
                want.setdefault(target, set()).update((key, e) for e in elements)
    return want, names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, reach = sys.argv[1], sys.argv[2]
    want, names = read_reach(reach)
    env = tool_env()
    listing = cuobjdump(env, "-lelf", "-lptx", binary)
    sass_targets = sorted(set(re.findall(r"\.(sm_\d+)\.cubin", listing)))
    ptx_targets = sorted(set(re.findall(r"\.(sm_\d+)\.ptx", listing)))
    failures = []
    checked = []
    for target, kind in [(t, "sass") for t in sass_targets] + [(t, "ptx") for t in ptx_targets]:
        label = target if kind == "sass" else target.replace("sm_", "compute_")
        if kind == "sass":
            text = cuobjdump(env, "-sass", "-arch", target, binary)
            funcs = functions(text, re.compile(r"^\s+Function : (\S+)"))
            mma, trap = SASS_MMA, SASS_TRAP
        else:
            text = cuobjdump(env, "-ptx", "-arch", target, binary)
            funcs = functions(text, re.compile(r"^\s*(?:\.(?:visible|weak)\s+)?\.entry\s+(\S+?)\("))
            mma, trap = PTX_MMA, PTX_TRAP
        found = {}
        for name, body in funcs.items():
            if trap.search(body):
                failures.append(f"{label}: trap or breakpoint in {name}")
            c = classify(name)
            if c is None:
                continue
            found[c] = found.get(c, 0) + 1
            if not mma.search(body):
                failures.append(f"{label}: no tensor-core MMA in {names.get(c[0], c[0])} {c[1]} kernel {name}")
        expected = want.get(label, set())
        for c in sorted(expected - set(found)):
            failures.append(f"{label}: missing the {names[c[0]]} {c[1]} kernels")
        for c in sorted(set(found) - expected):
            failures.append(f"{label}: holds {names.get(c[0], c[0])} {c[1]} kernels its dispatch never picks")
        for c, n in sorted(found.items()):
            if n != 4:
                failures.append(f"{label}: {n} {names.get(c[0], c[0])} {c[1]} kernels, expected the 4 variants")
        summary = ", ".join(f"{names.get(k, k)} {e}" for k, e in sorted(found)) or "no grouped GEMM"
        checked.append(f"{label}: {len(funcs)} functions; {summary}")
    for target in sorted(set(want) - {t for t in sass_targets} - {t.replace("sm_", "compute_") for t in ptx_targets}):
        failures.append(f"{target}: listed in {reach} but absent from {binary}")
    for line in checked:
        print(line)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)
    print(f"GPU code checked: {len(checked)} targets")


if __name__ == "__main__":
    main()
