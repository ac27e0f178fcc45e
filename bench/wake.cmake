ostrel_bench(wake LINK ostrel-runtime ostrel-testing)
