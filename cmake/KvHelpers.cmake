# kv_library(NAME SOURCES ... [DEPS ...])
#   A static engine library whose public include root is src/.
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${KV_SRC_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kv_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...])
#   A GoogleTest executable in build/bin, registered case by case with CTest.
#   Tests run with TZ=UTC; KV_TEST_DATA points at tests/data, KV_TEST_TMP at a
#   scratch folder of the build tree.
function(kv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} kv_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS "${A_LABELS}"
      TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "TZ=UTC;KV_TEST_DATA=${KV_TEST_DATA_DIR};KV_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;KV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${A_ENV}")
endfunction()

# kv_fuzz(NAME SOURCES ... [DEPS ...] [SECONDS n])
#   A fuzz target defining LLVMFuzzerTestOneInput. With clang + ASan it is a
#   libFuzzer binary run for a bounded time; otherwise it links a replay
#   driver that feeds a fixed number of pseudo-random inputs. Either way CTest
#   runs it.
function(kv_fuzz name)
  cmake_parse_arguments(A "" "SECONDS;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  if(KV_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -seed=1)
  else()
    target_link_libraries(${name} PRIVATE kv_fuzzdriver)
    add_test(NAME ${name} COMMAND ${name} ${A_RUNS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300 ENVIRONMENT "TZ=UTC")
endfunction()

# kv_bench(NAME SOURCES ... [DEPS ...]): a benchmark program in build/bin.
function(kv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()
