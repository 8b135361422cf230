// moe_v2_cpu_decode
