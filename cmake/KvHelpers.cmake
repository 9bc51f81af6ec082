# kv_library(NAME SOURCES ... [DEPS ...])
#   A static engine library whose public include root is src/.
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${KV_SRC_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kv_folder_labels(OUT): the CTest labels of the current tests/ folder, one a
#   path component (tests/ParseFileSystem/ParseNtfs gives ParseFileSystem and
#   ParseNtfs), so `ctest -L scan` runs the scan's tests.
function(kv_folder_labels out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" labels "${rel}")
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# kv_sanitized_timeout(VAR): scales the time-out in VAR for the sanitizer
#   builds, which run each test several times slower (ASan about three
#   times, TSan far more), on machines that CI shares with other work.
function(kv_sanitized_timeout var)
  if(KV_SANITIZE STREQUAL "address")
    math(EXPR scaled "${${var}} * 3")
  elseif(KV_SANITIZE STREQUAL "thread")
    math(EXPR scaled "${${var}} * 10")
  else()
    set(scaled ${${var}})
  endif()
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# kv_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s] [COST c])
#   A GoogleTest executable in build/bin, registered case by case with CTest
#   and labelled with its folder (and LABELS). Tests run with TZ=UTC;
#   KV_TEST_DATA points at tests/data, KV_TEST_TMP at a scratch folder of the
#   build tree. The time-out (default 300 s per case) is that of the plain
#   build; the sanitizer builds scale it (kv_sanitized_timeout). COST marks
#   executables whose cases run long: CTest starts them first where it has
#   no times of its own yet (a fresh build, as in CI), so they do not run on
#   alone after the short ones are done.
function(kv_test name)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} kv_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  kv_sanitized_timeout(A_TIMEOUT)
  set(discovery 60)
  kv_sanitized_timeout(discovery)
  # Discovery re-splits list-valued PROPERTIES, so the environment and labels
  # are set by an include file that CTest reads after the discovered tests.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${discovery} TEST_LIST ${name}_TESTS)
  set(env "TZ=UTC" "KV_TEST_DATA=${KV_TEST_DATA_DIR}" "KV_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp"
          "KV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${A_ENV})
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${props_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT \"${env}\")\n")
  kv_folder_labels(labels)
  list(APPEND labels ${A_LABELS})
  list(REMOVE_DUPLICATES labels)
  file(APPEND ${props_file} "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
  if(A_COST)
    file(APPEND ${props_file} "  set_tests_properties(\${${name}_TESTS} PROPERTIES COST ${A_COST})\n")
  endif()
  file(APPEND ${props_file} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# kv_fuzz(NAME SOURCES ... [DEPS ...] [SECONDS n] [RUNS n] [SEEDS dir])
#   A fuzz target defining LLVMFuzzerTestOneInput. With clang + ASan it is a
#   libFuzzer binary run for a bounded time; otherwise it links a replay
#   driver that feeds a fixed number of pseudo-random inputs (mutated seeds
#   when there are any). Either way CTest runs it. SEEDS is a folder below
#   build/fuzz-seeds that the fuzz_seeds test fills before (the target's
#   corpus: libFuzzer adds what it finds there). Under ThreadSanitizer, which
#   has no threads to watch here and slows each run a hundredfold and more in
#   its Debug build, the replay is a hundredth as long. Labelled fuzz and with
#   its folder.
function(kv_fuzz name)
  cmake_parse_arguments(A "" "SECONDS;RUNS;SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  if(KV_SANITIZE STREQUAL "thread")
    math(EXPR A_RUNS "${A_RUNS} / 100")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} kv_testbytes Threads::Threads)
  set(corpus "")
  if(A_SEEDS)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-seeds/${A_SEEDS})
  endif()
  if(KV_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -seed=1 ${corpus})
  else()
    target_link_libraries(${name} PRIVATE kv_fuzzdriver)
    add_test(NAME ${name} COMMAND ${name} ${A_RUNS} ${corpus})
  endif()
  kv_folder_labels(labels)
  set(timeout 300)
  kv_sanitized_timeout(timeout)
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${labels}" TIMEOUT ${timeout} ENVIRONMENT "TZ=UTC")
  if(A_SEEDS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED fuzz_seeds)
  endif()
endfunction()

# kv_bench(NAME SOURCES ... [DEPS ...]): a benchmark program in build/bin.
function(kv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${KV_SRC_DIR} ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()

# kv_folder_tests(NAME DEPS ... [FUZZ_SEEDS target=folder ...])
#   For a tests/<folder>/CMakeLists.txt shared by several developers: every
#   *Test.cpp of the folder goes into one GoogleTest executable NAME, and every
#   fuzz/<target>.cpp becomes its own fuzz target fuzz_<target> (seeded from
#   build/fuzz-seeds/<folder> when FUZZ_SEEDS names it). Adding a file needs
#   no edit here (re-run cmake, or rely on CONFIGURE_DEPENDS).
function(kv_folder_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;LABELS;FUZZ_SEEDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Fixture*.cpp)
  if(tests)
    if(NOT A_TIMEOUT)
      set(A_TIMEOUT 300)
    endif()
    kv_test(${name} SOURCES ${tests} ${helpers} DEPS ${A_DEPS} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(base ${f} NAME_WE)
    set(seeds "")
    foreach(pair IN LISTS A_FUZZ_SEEDS)
      if(pair MATCHES "^${base}=(.+)$")
        set(seeds SEEDS ${CMAKE_MATCH_1})
      endif()
    endforeach()
    kv_fuzz(fuzz_${base} SOURCES ${f} DEPS ${A_DEPS} ${seeds})
  endforeach()
endfunction()

# kv_glob_library(NAME [PATTERN glob] [EXCLUDE regex] DEPS ...)
#   A static library of the *.cpp files of the current source folder.
function(kv_glob_library name)
  cmake_parse_arguments(A "" "PATTERN;EXCLUDE" "DEPS" ${ARGN})
  if(NOT A_PATTERN)
    set(A_PATTERN "*.cpp")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_PATTERN})
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no sources match ${A_PATTERN} in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  kv_library(${name} SOURCES ${srcs} DEPS ${A_DEPS})
endfunction()
