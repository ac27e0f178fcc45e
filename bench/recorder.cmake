ostrel_bench(recorder LINK ostrel-testing)
