# One function per kind of target, so flags and warnings live in one place.
#
#   agent_library(NAME base SRCS error.cpp format.cpp DEPS ...)
#   agent_test(NAME format_test SRCS format_test.cpp DEPS base)
#
# Libraries are named after their folder; the target is `tavilo_<name>` with the
# alias `tavilo::<name>`. Include paths are rooted at the repository, so code
# writes #include "internal/base/error.h".

# lld links the tree several times faster than the default linker, most of
# all the test programs with their debug info.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TAVILO_HAVE_LLD)
if(TAVILO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(TAVILO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Our own code builds without a warning; a newer compiler's new warnings can
# be let through with -DTAVILO_WERROR=OFF until they are mended.
option(TAVILO_WERROR "Treat warnings in the project's own code as errors" ON)
if(TAVILO_WERROR)
  list(APPEND TAVILO_WARNINGS -Werror)
endif()

# With debug info, line tables only (-g1) unless TAVILO_FULL_DEBUG_INFO: a
# backtrace still names every function, file and line, and full debug info
# (variables, for a debugger) nearly doubles the compile time of a file.
option(TAVILO_FULL_DEBUG_INFO "Full debug info (-g) instead of line tables (-g1)" OFF)
if(NOT TAVILO_FULL_DEBUG_INFO)
  set(TAVILO_DEBUG_INFO $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

function(tavilo_flags_only target)
  # -pthread everywhere (it defines _REENTRANT): libraries found through
  # pkg-config bring it, and the shared precompiled header must be built
  # with the same definitions as every file that uses it.
  target_compile_options(${target} PRIVATE ${TAVILO_WARNINGS} -pthread ${TAVILO_DEBUG_INFO})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(TAVILO_SANITIZE)
    # No recovery: the first finding ends the program, so the test fails.
    target_compile_options(${target} PUBLIC -fsanitize=${TAVILO_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=${TAVILO_SANITIZE})
  endif()
endfunction()

# One precompiled header for the whole tree: the standard library and
# nlohmann-json, which nearly every file reaches through base/json.h. Every
# target reuses it; a header per target would cost a large file each.
find_package(nlohmann_json REQUIRED)
set(TAVILO_PCH_HEADERS
  <string> <vector> <memory> <functional> <optional> <chrono> <mutex> <map> <thread> <nlohmann/json.hpp>)
add_library(tavilo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
tavilo_flags_only(tavilo_pch)
target_link_libraries(tavilo_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(tavilo_pch PRIVATE ${TAVILO_PCH_HEADERS})

# Tests have one of their own that adds gtest and gmock, which every test file
# parses otherwise.
add_library(tavilo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
tavilo_flags_only(tavilo_test_pch)
target_link_libraries(tavilo_test_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads GTest::gmock)
target_precompile_headers(tavilo_test_pch PRIVATE ${TAVILO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(tavilo_apply_flags target)
  tavilo_flags_only(${target})
  target_precompile_headers(${target} REUSE_FROM tavilo_pch)
endfunction()

function(agent_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(t tavilo_${A_NAME})
  if(A_SRCS)
    add_library(${t} STATIC ${A_SRCS})
    tavilo_apply_flags(${t})
    target_link_libraries(${t} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${t} INTERFACE ${A_DEPS})
  endif()
  add_library(tavilo::${A_NAME} ALIAS ${t})
endfunction()

# A sanitizer's build runs several times slower, and its tests get four times
# their time limit.
if(TAVILO_SANITIZE)
  set(TAVILO_TIME_SCALE 4)
else()
  set(TAVILO_TIME_SCALE 1)
endif()

# Tests get the label of their folder; `ctest -L rtc` runs one package.
# LABELS may add more, e.g. "browser" for tests that start Chromium.
function(agent_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  tavilo_flags_only(${A_NAME})
  target_precompile_headers(${A_NAME} REUSE_FROM tavilo_test_pch)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${TAVILO_TIME_SCALE}")
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${dir};${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TAVILO_BUILD_DIR=${CMAKE_BINARY_DIR};TAVILO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # A browser test runs Chromium, Node and the agent at once and checks real
  # time, so one runs at a time and counts as two of ctest's -j slots: several
  # starting together on a small machine starve each other past their waits.
  if("browser" IN_LIST A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES RESOURCE_LOCK browser PROCESSORS 2)
  endif()
endfunction()

# A parser fuzz target: NAME.cpp defines LLVMFuzzerTestOneInput and
# FuzzSeeds (internal/base/fuzz_driver.h); the folder fuzz/NAME beside it
# holds seed files, and CORPUS names further folders of them. PARSER lists
# the sources under test: they are compiled into the target itself with
# AddressSanitizer and UBSan (no recovery), so even the plain build checks
# them; DEPS bring the rest. Built with clang and TAVILO_LIBFUZZER=ON, the
# target is a libFuzzer program and NAME_driver writes FuzzSeeds out
# (scripts/fuzz); otherwise ctest runs RUNS mutations of the seeds, seconds at
# most.
#
#   agent_fuzz(NAME dcep_fuzz PARSER dcep.cpp DEPS tavilo::rtc RUNS 20000)
option(TAVILO_LIBFUZZER "Build the parser fuzz targets with libFuzzer (clang)" OFF)
# fuzz_targets.txt names every target (its program in the build folder, then
# its seed folders), for scripts/fuzz.
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
set(TAVILO_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
function(agent_fuzz)
  cmake_parse_arguments(A "" "NAME;RUNS" "PARSER;DEPS;CORPUS" ${ARGN})
  # A ThreadSanitizer tree cannot link AddressSanitizer in; an address tree
  # instruments everything already.
  if(TAVILO_SANITIZE MATCHES "thread")
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 5000)
  endif()
  set(dirs ${A_CORPUS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${A_NAME})
    list(PREPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${A_NAME})
  endif()
  set(corpus)
  foreach(dir ${dirs})
    list(APPEND corpus --corpus ${dir})
  endforeach()
  set(driver ${CMAKE_SOURCE_DIR}/internal/base/fuzz_driver.cpp)
  if(TAVILO_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${A_NAME} ${A_NAME}.cpp ${A_PARSER})
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_executable(${A_NAME}_driver ${A_NAME}.cpp ${driver})
    tavilo_flags_only(${A_NAME}_driver)
    target_link_libraries(${A_NAME}_driver PRIVATE ${A_DEPS})
  else()
    add_executable(${A_NAME} ${A_NAME}.cpp ${driver} ${A_PARSER})
    if(NOT TAVILO_SANITIZE)
      target_compile_options(${A_NAME} PRIVATE ${TAVILO_FUZZ_SANITIZE})
      target_link_options(${A_NAME} PRIVATE -fsanitize=address,undefined)
    endif()
    get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --runs ${A_RUNS} --max-seconds 30 ${corpus})
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${dir};fuzz" TIMEOUT 120
      ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=detect_leaks=1")
  endif()
  # No shared precompiled header: it is built without the sanitizers.
  tavilo_flags_only(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  list(JOIN dirs " " folders)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${where}/${A_NAME} ${folders}\n")
endfunction()
