// moe_v2_gpu_forward_kernels
