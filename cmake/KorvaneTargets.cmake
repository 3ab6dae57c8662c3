# Helpers every module uses, so that adding a module never touches the top-level files.

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers
    # g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    # In a unity build g++ takes each file for a header of its batch, and warns of every coroutine
    # frame that holds a type of the file's anonymous namespace.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${CMAKE_UNITY_BUILD}>>:-Wno-subobject-linkage>)

function(korvane_common_options target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_WARNINGS}>)
  target_compile_definitions(${target} PUBLIC ASIO_NO_DEPRECATED)
  if(KORVANE_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(KORVANE_SANITIZE_THREAD)
    # -Wno-tsan: Asio uses atomic_thread_fence, which the sanitizer does not model.
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  if(KORVANE_FUZZ)
    target_compile_options(${target} PUBLIC -fsanitize=fuzzer-no-link,address,undefined)
  endif()
  korvane_precompiled_headers(${target})
endfunction()

# The heavy headers most files read (the standard library, Asio's coroutines, JSON, fmt) are
# compiled once per clang build (the fuzz targets' libraries): korvane_base makes the
# precompiled header that every other target with the common options reuses. g++ is left
# without one: it instantiates all of the header's pending templates again in every file, which
# costs more than the parsing it saves.
set(KORVANE_PRECOMPILED_HEADERS
    <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <variant> <vector>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp> <asio/steady_timer.hpp>
    <asio/this_coro.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>
    <fmt/format.h> <nlohmann/json.hpp>)
function(korvane_precompiled_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # The header and every file using it agree on thread support (some libraries ask for it).
  target_compile_options(${target} PRIVATE -pthread)
  if(target STREQUAL "korvane_base")
    target_precompile_headers(${target} PRIVATE ${KORVANE_PRECOMPILED_HEADERS})
    # Without timestamps in it, the precompiled header can come from the compiler cache.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  else()
    target_precompile_headers(${target} REUSE_FROM korvane_base)
  endif()
endfunction()

# korvane_compile_alone(file...): files left out of the batches of a unity build (the ci and fuzz
# presets compile each target's files in batches, so the heavy headers are read once a batch).
# A file that keeps a name in an anonymous namespace which another file of its target keeps too
# (a log target, a small helper) is compiled on its own, where the two never meet.
function(korvane_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# korvane_leave_out_own_targets(SOURCES_VAR): drops from the list the files below a subfolder of
# the current folder that has a CMakeLists.txt of its own (a target of its own).
function(korvane_leave_out_own_targets sources_var)
  set(sources ${${sources_var}})
  file(GLOB_RECURSE own_targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(own_target ${own_targets})
    get_filename_component(own_dir ${own_target} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${own_dir}/")
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

# korvane_library(NAME [DEPENDS lib...])
# One static library per src/ folder; every .cpp below the folder belongs to it, except those in a
# subfolder with a CMakeLists.txt of its own (a target of its own).
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/fuzz_[^/]*\\.cpp$")
  korvane_leave_out_own_targets(sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  korvane_common_options(${name})
endfunction()

# korvane_test_suite(NAME [DIR dir] LIBS lib...)
# One GoogleTest executable per library: every .cpp in the test folder, except those in a
# subfolder with a CMakeLists.txt of its own (a suite of its own).
function(korvane_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  korvane_leave_out_own_targets(sources)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The folders are given only to the files that name them, directly or through a test header:
  # their absolute paths differ from one clone to the next, and every other file then compiles
  # the same in any clone (compiler cache).
  foreach(macro KORVANE_SOURCE_DIR KORVANE_BINARY_DIR)
    # Test headers that name the macro, or include one that does (a few rounds reach them all).
    set(pattern ${macro})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.hpp)
    foreach(round RANGE 3)
      foreach(header ${headers})
        get_filename_component(header_name ${header} NAME)
        file(STRINGS ${header} uses REGEX "${pattern}" LIMIT_COUNT 1)
        if(uses AND NOT pattern MATCHES "\\|${header_name}")
          string(APPEND pattern "|${header_name}")
        endif()
      endforeach()
    endforeach()
    if(macro STREQUAL "KORVANE_SOURCE_DIR")
      set(path ${PROJECT_SOURCE_DIR})
    else()
      set(path ${PROJECT_BINARY_DIR})
    endif()
    foreach(source ${sources})
      file(STRINGS ${source} uses REGEX "${pattern}" LIMIT_COUNT 1)
      if(uses)
        set_property(SOURCE ${source} TARGET_DIRECTORY ${name} APPEND PROPERTY COMPILE_DEFINITIONS ${macro}="${path}")
      endif()
    endforeach()
  endforeach()
  korvane_common_options(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# korvane_benchmark(NAME SOURCES... LIBS lib...)
function(korvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  korvane_common_options(${name})
endfunction()

# korvane_fuzzer(NAME SOURCE file... LIBS lib...): libFuzzer target, built only with KORVANE_FUZZ.
# Every target joins the korvane_fuzzers aggregate and the list scripts/fuzz-smoke runs
# (build/<preset>/fuzzers.txt, one "name path-to-executable" per line). Its seed corpus lives in
# tests/fuzz/corpus/<NAME>/.
function(korvane_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCE;LIBS" ${ARGN})
  if(NOT KORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(korvane_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY KORVANE_FUZZERS ${name})
endfunction()

if(KORVANE_FUZZ)
  add_custom_target(korvane_fuzzers)
  # Written once every directory has registered its targets.
  function(korvane_write_fuzzer_list)
    get_property(fuzzers GLOBAL PROPERTY KORVANE_FUZZERS)
    set(lines "")
    foreach(fuzzer IN LISTS fuzzers)
      string(APPEND lines "${fuzzer} $<TARGET_FILE:${fuzzer}>\n")
    endforeach()
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${lines}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL korvane_write_fuzzer_list)
endif()
