ostrel_bench(gate LINK ostrel-gate)
