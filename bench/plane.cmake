if(TARGET ostrel-devplane-harness)
  ostrel_bench(plane LINK ostrel-runtime ostrel-devplane-harness)
endif()
