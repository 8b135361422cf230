// embedding_cpu_decode
