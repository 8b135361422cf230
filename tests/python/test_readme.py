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


def test_every_method_says_in_one_line_what_it_takes(xq):
    """Users pass raw addresses: every method's docstring ends in one line,
    after the signature, saying what the call takes or does."""
    for name in lib.CLASSES[2:]:
        for attr, member in vars(getattr(xq, name)).items():
            if attr.startswith("_") and attr != "__init__":
                continue
            last = member.__doc__.strip().splitlines()[-1]
            assert "(" not in last.split(" ")[0] and last.endswith("."), (name, attr, member.__doc__)
    assert "int32 expert ids" in xq.MOE_BF16.cpu_prefill.__doc__
    assert "float32 output" in xq.MOE_FP8.cpu_prefill.__doc__
    assert "may free" in xq.MOE_NVFP4.__init__.__doc__
    assert "int32 ids" in xq.XQEmbedding.prefill.__doc__
