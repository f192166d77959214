# fenwox_module(<target> [SOURCES <files>...] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the folder's *.cpp files (without *_test.cpp) into the static library
# <target>, and its *_test.cpp files into the test program <target>_test, which
# is registered with CTest. A main.cpp is left to the folder's own
# add_executable. Include paths are relative to src/. SOURCES names the
# library's files instead, for a folder that builds a lower layer of its own
# from the others with fenwox_library (the tests still take every *_test.cpp).
function(fenwox_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "/main\\.cpp$")
      # A program's entry is built by the folder's own add_executable.
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(NOT ARG_SOURCES)
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(ARG_SOURCES)
    set(lib_sources ${ARG_SOURCES})
  endif()
  if(lib_sources)
    fenwox_library(${target} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(FENWOX_BUILD_TESTS AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    fenwox_test_program(${target}_test)
    set_target_properties(${target}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FENWOX_TEST_OUTPUT_DIRECTORY})
    add_test(NAME ${target} COMMAND ${target}_test)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  endif()
endfunction()

# fenwox_library(<target> SOURCES <files>... DEPS <targets>...)
#
# The static library <target> from the named files of the folder, with the
# include paths relative to src/: a module's library, or a second one of a
# folder whose lower layer must not link what the rest of it does.
function(fenwox_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# fenwox_test_program(<target>)
#
# Build settings of every test program. Test code is compiled at -O1 in the
# release build (the code under test keeps -O2: only the test bodies and the
# templates they instantiate are optimised less; it cuts their compile time
# by a quarter), and it reuses one precompiled header of GoogleTest, GoogleMock
# and the common standard headers, built once per build tree.
function(fenwox_test_program target)
  if(NOT TARGET fenwox_test_pch)
    add_library(fenwox_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(fenwox_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(fenwox_test_pch PRIVATE -pthread $<$<CONFIG:Release>:-O1>)
    target_precompile_headers(fenwox_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <atomic> <chrono> <functional> <map> <memory> <optional> <string> <string_view>
      <thread> <vector>)
  endif()
  # -pthread defines _REENTRANT, on which the header and its users must agree
  # (some modules get the flag from their libraries, others would not).
  target_compile_options(${target} PRIVATE -pthread $<$<CONFIG:Release>:-O1>)
  target_precompile_headers(${target} REUSE_FROM fenwox_test_pch)
endfunction()

# fenwox_fuzz_target(<name> SOURCES <files>... DEPS <targets>...)
#
# A fuzz target defines LLVMFuzzerTestOneInput. It links the project's own
# mutation driver (fuzz/driver/driver.cpp), because the installed clang cannot
# compile the project's C++23 library code; built under the asan preset it
# runs with ASan and UBSan. Usage: <name> [-seconds=N] [corpus files...].
function(fenwox_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/driver/driver.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# fenwox_benchmark(<name> SOURCES <files>... DEPS <targets>...)
function(fenwox_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # The benchmarks' shared helpers: #include "support/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# fenwox_forbid_links(TARGETS <targets>... FORBIDDEN <targets>... BECAUSE <text>)
#
# Stops configuration when one of FORBIDDEN is in the link closure of one of
# TARGETS: their LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES, followed through
# every target named there (aliases resolved, $<LINK_ONLY:...> unwrapped).
# The error names the chain of links that brings it in. Called once every
# target is defined (at the end of the top-level CMakeLists.txt), so that a
# layering rule holds for every link added later, anywhere.
function(fenwox_forbid_links)
  cmake_parse_arguments(ARG "" "BECAUSE" "TARGETS;FORBIDDEN" ${ARGN})
  foreach(top IN LISTS ARG_TARGETS)
    if(NOT TARGET ${top})
      message(FATAL_ERROR "fenwox_forbid_links: no target named ${top}")
    endif()
    set(queue ${top})
    set(seen ${top})
    string(MAKE_C_IDENTIFIER "${top}" top_id)
    set(chain_${top_id} "${top}")
    while(queue)
      list(POP_FRONT queue current)
      string(MAKE_C_IDENTIFIER "${current}" current_id)
      set(items "")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(linked ${current} ${property})
        if(linked)
          list(APPEND items ${linked})
        endif()
      endforeach()
      foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(NOT TARGET "${item}")
          continue()  # a file, a flag or a condition: no target to follow
        endif()
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
          set(item ${aliased})
        endif()
        if(item IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${item})
        string(MAKE_C_IDENTIFIER "${item}" item_id)
        set(chain_${item_id} "${chain_${current_id}} -> ${item}")
        if(item IN_LIST ARG_FORBIDDEN)
          message(FATAL_ERROR "${top} must not link ${item}: ${ARG_BECAUSE}.\n"
                              "It does through ${chain_${item_id}}.")
        endif()
        list(APPEND queue ${item})
      endforeach()
    endwhile()
  endforeach()
endfunction()
