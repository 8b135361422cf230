"""The README's example, run as it stands there: a user copies it, so it must
build its layer, pass its own check against NumPy and exit 0."""
import os
import re

import xq_testlib as lib

README = os.path.join(lib.HERE, "..", "..", "README.md")


def readme_example():
    text = open(README, encoding="utf-8").read()
    section = text.split("\n## Using the module\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section holds one example"
    return blocks[0]


def test_readme_example_runs_and_checks_itself():
    proc = lib.run_python(lib.module_dir(), readme_example(), env={"XQ_THREADS": "2"})
    printed = proc.stdout.strip().splitlines()[-1]
    assert printed.startswith("[") and "nan" not in printed, printed
