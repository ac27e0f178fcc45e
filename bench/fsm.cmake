ostrel_bench(fsm LINK ostrel-fsm)
