ostrel_bench(uplink LINK ostrel-runtime-internals)
