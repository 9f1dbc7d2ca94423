# One function per kind of target, so flags and warnings live in one place.
#
#   agent_library(NAME base SRCS error.cpp format.cpp DEPS ...)
#   agent_test(NAME format_test SRCS format_test.cpp DEPS base)
#
# Libraries are named after their folder; the target is `tavilo_<name>` with the
# alias `tavilo::<name>`. Include paths are rooted at the repository, so code
# writes #include "internal/base/error.h".

set(TAVILO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(tavilo_flags_only target)
  # -pthread everywhere (it defines _REENTRANT): libraries found through
  # pkg-config bring it, and the shared precompiled header must be built
  # with the same definitions as every file that uses it.
  target_compile_options(${target} PRIVATE ${TAVILO_WARNINGS} -pthread)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(TAVILO_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=${TAVILO_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=${TAVILO_SANITIZE})
  endif()
endfunction()

# One precompiled header for the whole tree: the standard library and
# nlohmann-json, which nearly every file reaches through base/json.h. Every
# target reuses it; a header per target would cost a large file each.
find_package(nlohmann_json REQUIRED)
add_library(tavilo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
tavilo_flags_only(tavilo_pch)
target_link_libraries(tavilo_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(tavilo_pch PRIVATE
  <string> <vector> <memory> <functional> <optional> <chrono> <mutex> <map> <thread> <nlohmann/json.hpp>)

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

# Tests get the label of their folder; `ctest -L rtc` runs one package.
# LABELS may add more, e.g. "browser" for tests that start Chromium.
function(agent_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  tavilo_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${dir};${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TAVILO_BUILD_DIR=${CMAKE_BINARY_DIR};TAVILO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # A browser test runs Chromium, Node and the agent at once and checks real
  # time, so one runs at a time and counts as two of ctest's -j slots: several
  # starting together on a small machine starve each other past their waits.
  if("browser" IN_LIST A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES RESOURCE_LOCK browser PROCESSORS 2)
  endif()
endfunction()
