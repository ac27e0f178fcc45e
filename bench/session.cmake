ostrel_bench(session LINK ostrel-runtime)
