import os
import sys

# The tests run against one build's module: XQ_MODULE_DIR names the directory
# holding _xq_moe_C*.so (scripts/test.sh sets it per build).
_module_dir = os.environ.get("XQ_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)
