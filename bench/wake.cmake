ostrel_bench(wake LINK ostrel-runtime)
