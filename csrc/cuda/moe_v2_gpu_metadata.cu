// moe_v2_gpu_metadata
