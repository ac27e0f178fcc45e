ostrel_bench(session LINK ostrel-runtime ostrel-runtime-testing)
