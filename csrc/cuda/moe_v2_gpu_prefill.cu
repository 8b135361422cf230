// moe_v2_gpu_prefill
