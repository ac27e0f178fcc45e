# ostrel_library(NAME SOURCES ... LINK ...)
# A subsystem library: public headers under include/, sources under src/.
# A library includes only what it links, so every dependency is named here.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# ostrel_test(NAME [NO_TSAN] SOURCES ... LINK ...)
# A GoogleTest binary registered with CTest. Tests are discovered after the
# build so that every TEST shows up as its own CTest case.
#
# NO_TSAN leaves a single-threaded suite out of the ThreadSanitizer build:
# Debian's libprotobuf is not instrumented, and protobuf map fields touched
# from instrumented code crash there at random (a segfault inside
# RepeatedPtrFieldBase::Clear, reproducible outside this project). Such
# suites still run in the normal and the ASan+UBSan builds.
function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_TSAN" "" "SOURCES;LINK" ${ARGN})
  if(ARG_NO_TSAN AND OSTREL_SANITIZE MATCHES "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
