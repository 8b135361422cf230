import importlib
import sys


def test_module_doc_and_reimport():
    mod = importlib.import_module("_xq_moe_C")
    assert mod.__doc__ == "MOE V2 (Mixture of Experts) bindings"
    del sys.modules["_xq_moe_C"]
    again = importlib.import_module("_xq_moe_C")
    assert again is mod
