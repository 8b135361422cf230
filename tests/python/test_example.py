"""The README's main job at a small size: it must build its layers, pass its
own check against the NumPy reference and exit 0. (Its figures are not looked
at: tests do not time things.)"""
import os

import xq_testlib as lib

EXAMPLE = os.path.join(lib.HERE, "..", "..", "examples", "moe_layer.py")


def test_main_job_runs_and_checks_itself():
    proc = lib.run_python(lib.module_dir(), f"""
        import runpy, sys
        sys.argv = ["moe_layer.py", "--experts", "8", "--hidden", "256", "--intermediate",
                    "128", "--tokens", "40", "--decode-reps", "2"]
        try:
            runpy.run_path({EXAMPLE!r}, run_name="__main__")
        except SystemExit as e:
            sys.exit(e.code)
        """, env={"XQ_THREADS": "2"})
    out = proc.stdout
    assert "MOE_BF16" in out and "check of " in out and ": ok;" in out
    assert "FAILED" not in out
