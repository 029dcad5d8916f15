# zevrin_area_includes(var): in var, an include root that holds only the
# folder of the current CMakeLists.txt below src (a link to it under its own
# path), so that "core/error.h" is found by a target only when it uses the
# library of src/core.
function(zevrin_area_includes var)
  file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" key ${area})
  set(root ${PROJECT_BINARY_DIR}/include/${key})
  get_filename_component(parent ${root}/${area} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${area} SYMBOLIC)
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# zevrin_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...): a static
# library of one area. Its folder's headers are seen by itself and by the
# targets that link it; DEPS are the libraries its headers use (public),
# PRIVATE_DEPS those that only its sources use.
function(zevrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  zevrin_area_includes(root)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# zevrin_test(name SOURCES ... DEPS ... [NETNS | SYSTEMD] [NOSAN] [TIMEOUT s] [LABELS ...]):
# a GoogleTest binary registered as one test. NETNS runs it in a private
# network namespace of its own (every test that opens a socket). SYSTEMD runs
# it as the command of tools/systemd-box, a throwaway systemd as PID 1 in
# namespaces of its own (its network is loopback only), with the build tree
# bound inside. Tests also run in the sanitizer build (label "sanitize")
# unless NOSAN is given.
function(zevrin_test name)
  if(NOT ZEVRIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NETNS;SYSTEMD;NOSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} zevrin_test_support GTest::gtest GTest::gtest_main
    GTest::gmock)
  if(NOT ZEVRIN_SANITIZE)
    # The tests' own code gains nothing from optimisation, and their servers
    # and clients instantiate much of Asio and Beast; the program under test
    # keeps the build's flags.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(A_NETNS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tools/netns-run $<TARGET_FILE:${name}>)
  elseif(A_SYSTEMD)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tools/systemd-box -b ${PROJECT_BINARY_DIR}
      $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ZEVRIN_BUILD_DIR=${PROJECT_BINARY_DIR};ZEVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT A_NOSAN)
    list(APPEND A_LABELS sanitize)
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# zevrin_bench(name SOURCES ... DEPS ...): a Google Benchmark binary (not a test).
function(zevrin_bench name)
  if(NOT ZEVRIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in
# name order (with ZEVRIN_ONLY_TESTS set, only the folders it names).
function(zevrin_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(ZEVRIN_ONLY_TESTS AND NOT child IN_LIST ZEVRIN_ONLY_TESTS)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zevrin_fuzz_target(name SOURCES ... DEPS ...): the fuzz target fuzz_<name>,
# whose sources define LLVMFuzzerTestOneInput, with its seeds in
# fuzz/corpus/<name>/, and its test of the same name. In the clang build
# with ZEVRIN_FUZZ it is a libFuzzer binary, and the test runs
# ZEVRIN_FUZZ_RUNS inputs on from the corpus (new finds go to
# fuzz/work/<name>/ of the build, crashes to fuzz/crashes/<name>/). In every
# other build it replays the corpus once (fuzz/replay_main.cpp), also under
# the sanitizers.
function(zevrin_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seeds in ${corpus}")
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  add_dependencies(fuzz_all ${target})
  if(ZEVRIN_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(work ${PROJECT_BINARY_DIR}/fuzz/work/${name})
    set(crashes ${PROJECT_BINARY_DIR}/fuzz/crashes/${name})
    file(MAKE_DIRECTORY ${work} ${crashes})
    add_test(NAME ${target}
      COMMAND ${target} -runs=${ZEVRIN_FUZZ_RUNS} -max_total_time=120 -timeout=10
              -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${crashes}/ ${work} ${corpus})
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 300)
  elseif(ZEVRIN_BUILD_TESTS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${target} COMMAND ${target} ${corpus})
    set_tests_properties(${target} PROPERTIES LABELS "fuzz;sanitize" TIMEOUT 120)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  endif()
endfunction()
