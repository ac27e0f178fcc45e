ostrel_bench(sidecar LINK ostrel-sidecar)
