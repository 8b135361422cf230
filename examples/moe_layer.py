"""Runs the installed module from Python."""
import _xq_moe_C

print(_xq_moe_C.__doc__)
