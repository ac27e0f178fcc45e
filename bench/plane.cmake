ostrel_bench(plane LINK ostrel-testing ostrel-runtime-testing)
# The in-process sink server uses the generated service code.
find_package(gRPC CONFIG REQUIRED)
target_include_directories(plane_bench PRIVATE ${PROJECT_BINARY_DIR}/libs/ostrel-controlplane/gen)
target_link_libraries(plane_bench PRIVATE gRPC::grpc++)
