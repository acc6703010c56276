# Helpers that every folder uses to declare its tests, benchmarks and fuzz
# targets, so that the test tiers look the same everywhere.

if(TB_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_custom_target(tsan_tests)
endif()
if(TB_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(TB_FUZZ)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "")
  # CI builds this alone, so a fuzz build compiles only what its targets link.
  add_custom_target(fuzz_targets)
endif()

# tb_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TSAN] [SERIAL] [TIMEOUT s])
# One executable per component test file; every GoogleTest case becomes a
# CTest test. TSAN adds the executable to the set that the ThreadSanitizer
# build runs. SERIAL runs its cases alone: a bound on how late a loop runs
# would otherwise measure the other tests' load. The label "slow" keeps a
# test out of the CI run.
function(tb_add_test name)
  if(NOT TB_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # An empty LABELS value would swallow the key after it, so it is named
  # only when there are labels.
  set(properties TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial})
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# tb_add_bench(NAME SOURCES src... [LIBS lib...])
function(tb_add_bench name)
  if(NOT TB_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TB_BENCHMARKS ${name})
endfunction()

# tb_add_fuzz(NAME SOURCES src... [LIBS lib...] [CORPUS dir])
# The CORPUS folder holds seed inputs; .ci/run runs each target briefly on it.
function(tb_add_fuzz name)
  if(NOT TB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "${F_CORPUS}")
  if(corpus AND NOT IS_ABSOLUTE "${corpus}")
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${corpus}")
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${name})
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${CMAKE_BINARY_DIR}/fuzz/${name} ${corpus}\n")
endfunction()

# tb_library(NAME [DEPS lib...] [TEST_LIBS lib...] [TSAN_TESTS stem...] [SLOW_TESTS stem...]
#            [NOSAN_TESTS stem...] [SERIAL_TESTS stem...])
# The library of one folder, by the tree's file conventions:
#   *.cpp                 the library's sources (a header-only folder makes an INTERFACE library)
#   *_test.cpp            one test executable each, named after the file, linked with the library
#   bench/*.cpp           one benchmark each
#   fuzz/*.cpp            one libFuzzer target each, seeded from fuzz/corpus/<name>/
# DEPS are linked publicly; TEST_LIBS go to every test and benchmark of the folder.
# TSAN_TESTS names the tests that the ThreadSanitizer build runs; SLOW_TESTS those
# kept out of the CI run; NOSAN_TESTS those whose bounds only hold without a
# sanitizer's slowdown (labelled nosan, left out of the sanitizer runs);
# SERIAL_TESTS those that run alone.
function(tb_library name)
  cmake_parse_arguments(L "" "" "DEPS;TEST_LIBS;TSAN_TESTS;SLOW_TESTS;NOSAN_TESTS;SERIAL_TESTS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources)
  set(tests)
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
  foreach(f IN LISTS tests)
    get_filename_component(stem ${f} NAME_WE)
    set(extra)
    if(stem IN_LIST L_TSAN_TESTS)
      list(APPEND extra TSAN)
    endif()
    if(stem IN_LIST L_SLOW_TESTS)
      list(APPEND extra LABELS slow TIMEOUT 1800)
    elseif(stem IN_LIST L_NOSAN_TESTS)
      list(APPEND extra LABELS nosan)
    endif()
    if(stem IN_LIST L_SERIAL_TESTS)
      list(APPEND extra SERIAL)
    endif()
    tb_add_test(${stem} SOURCES ${f} LIBS ${name} ${L_TEST_LIBS} ${extra})
  endforeach()
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  foreach(f IN LISTS benches)
    get_filename_component(stem ${f} NAME_WE)
    tb_add_bench(${stem} SOURCES ${f} LIBS ${name} ${L_TEST_LIBS})
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp")
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    tb_add_fuzz(${stem} SOURCES ${f} LIBS ${name} CORPUS "fuzz/corpus/${stem}")
  endforeach()
endfunction()
