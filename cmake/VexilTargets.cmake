# The project's own code is built with -Wall -Wextra -Wpedantic; with
# VEXIL_WERROR (on in the presets and CI, off for a plain configure, so a
# packager's newer compiler or own flags never stop a build) warnings are
# errors, in that code only.
# g++ 12 reports std::variant and std::string internals as maybe-uninitialized
# or overlapping (restrict) at -O2 and above; those reports are false and
# would break optimised builds only, so they are off. clang knows neither
# option. In unity builds (cmake/VexilUnity.cmake) g++ takes each source for
# a header and reports its classes holding anonymous-namespace types
# (subobject-linkage); the debug tree, one object per source, still checks it.
option(VEXIL_WERROR "Treat warnings in the project's own code as errors" OFF)
function(vexil_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${VEXIL_WERROR}>:-Werror>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
    $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
endfunction()

# Precompiled headers, in clang builds (the asan-ubsan tree; VEXIL_PCH, set in
# the top CMakeLists.txt): the standard headers the sources use most and
# nlohmann/json, and for the test binaries GoogleTest and GoogleMock as well,
# compiled once per tree by a target of their own and reused by every library
# and every vexil_test binary. Over samples of 40 sources they cut clang's
# ASan+UBSan compile time by a fifth (a test source by a third or more). g++
# reads its whole precompiled header (80 to 120 MB) into every compile, which
# ate the gain (3% over such a sample), so g++ builds go without.
# A precompiled header fits only code compiled with the same language
# options: position-independent code (-fPIC) for libraries, executables
# (-fPIE) for tests, threads (-pthread, everywhere then), exceptions (the
# crash reporter's crash-time sources, compiled without, skip it) and the
# sanitizers, libFuzzer's coverage included (the fuzzed libraries have a
# header of their own); clang refuses a header that does not fit.
set(VEXIL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <variant> <vector> <nlohmann/json.hpp>)
# The libraries whose code the fuzzers reach (the code they fuzz and what it
# calls; libFuzzer's -print_coverage finds no other library's code run):
# with VEXIL_FUZZ they are compiled with its coverage instrumentation
# (-fsanitize=fuzzer-no-link, about 5% more compile time for them), which the
# tests linking them run unused.
set(VEXIL_FUZZED_LIBRARIES Foundation AppKit Colors Templates Export CloudKit CloudServer)

# vexil_pch_target(<name> <headers>...): a target that compiles only the headers.
function(vexil_pch_target name)
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers of ${name} only.\n")
  add_library(${name} OBJECT ${source})
  target_precompile_headers(${name} PRIVATE ${ARGN})
  # -Wpedantic changes what g++ predefines (__cpp_runtime_arrays).
  vexil_warnings(${name})
  # clang: no timestamp in the header, so ccache can reuse what it compiled.
  target_compile_options(${name} PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()

# Called once the dependencies are found.
function(vexil_precompiled_headers)
  if(NOT VEXIL_PCH)
    return()
  endif()
  vexil_pch_target(vexil_pch_library ${VEXIL_PCH_HEADERS})
  if(VEXIL_FUZZ)
    vexil_pch_target(vexil_pch_fuzzed ${VEXIL_PCH_HEADERS})
    target_compile_options(vexil_pch_fuzzed PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(VEXIL_BUILD_TESTS)
    vexil_pch_target(vexil_pch_tests <gtest/gtest.h> <gmock/gmock.h> ${VEXIL_PCH_HEADERS})
    # As an executable's sources are compiled, with GoogleTest's definitions.
    set_target_properties(vexil_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vexil_pch_tests PRIVATE -fPIE)
    target_link_libraries(vexil_pch_tests PRIVATE GTest::gtest GTest::gmock)
  endif()
endfunction()

# vexil_library(<target> [DEPS <targets or libraries>...])
# One library per layout folder: every .cpp/.c below the calling folder.
# The repository root is the include root, so headers are included by their path
# ("Platform/Foundation/Value.h").
function(vexil_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  vexil_warnings(${target})
  set(pch vexil_pch_library)
  if(VEXIL_FUZZ AND target IN_LIST VEXIL_FUZZED_LIBRARIES)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    set(pch vexil_pch_fuzzed)
  endif()
  if(VEXIL_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # The precompiled headers are C++ ones: C sources go without.
    set(c_sources ${srcs})
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(c_sources)
      set_source_files_properties(${c_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()

# vexil_test(<target> SOURCES <files>... DEPS <targets>... [LABELS <labels>...])
# GoogleTest binary registered through gtest_discover_tests. Tests run with
# VEXIL_HOME in a scratch folder of their own (cmake/test-env) and
# VEXIL_RESOURCES at the copied bundle and FONTCONFIG_FILE at a configuration
# that knows only the DejaVu fonts (tests/fonts); run by hand, the shared main
# (tests/support) does the same. Labels: "unit" unless given (e.g. "threads"),
# plus the library under test (the first DEPS entry) and the binary's name, so
# `ctest -L Foundation` runs one library's tests. With VEXIL_UNITY_TESTS the
# test binaries are unity builds while the libraries keep one object per
# source (the tests compile in well under half the time, and the product code
# still shows a missing include). Test names never carry
# parameter values (NO_PRETTY_VALUES): parameterised suites name their cases.
function(vexil_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(VEXIL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vexil_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  vexil_warnings(${target})
  if(VEXIL_PCH)
    target_precompile_headers(${target} REUSE_FROM vexil_pch_tests)
  endif()
  add_dependencies(${target} vexil_resources)
  set(home ${CMAKE_BINARY_DIR}/test-home/${target})
  if(NOT ARG_LABELS)
    set(ARG_LABELS "unit")
  endif()
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VEXIL_THREAD_TESTS ${target})
  endif()
  list(GET ARG_DEPS 0 library)
  list(APPEND ARG_LABELS ${library} ${target})
  list(REMOVE_DUPLICATES ARG_LABELS)
  # gtest_discover_tests (CMake 3.25) passes a list-valued property on as
  # separate arguments, so an ENVIRONMENT list would keep only its first entry.
  # The environment is set by `env` as the tests' launcher instead; it is used
  # for the discovery run and for every test.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/cmake/test-env;${home};${CMAKE_BINARY_DIR}/Resources;${CMAKE_BINARY_DIR}/test-fonts/fonts.conf")
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # For the same reason the labels, a list, are set by a script ctest reads
  # after the discovered tests.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "else()\n"
    "  # Not built (all_but_display): the placeholder ctest adds keeps the labels.\n"
    "  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  vexil_whole_test(${target} "${ARG_LABELS}")
endfunction()

# vexil_whole_test(<target> <labels>)
# The binary run whole once, as a person runs it by hand: every test in one
# process, so a test that leans on files or state another left behind fails
# here. Labelled "whole" (so a run can leave these out or take only these),
# the library and the binary. Not "threads" (the ThreadSanitizer run keeps
# to single tests) nor "display": without a server a display binary's tests
# skip, and the display run keeps to single tests too.
# Sanitizer builds run every test alone and leave these repeats out: what they
# check is the tests' isolation, not memory or threads.
function(vexil_whole_test target labels)
  if(VEXIL_SANITIZE)
    # Without the whole run, only display tests run a display binary.
    if("display" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY VEXIL_DISPLAY_ONLY_TESTS ${target})
    endif()
    return()
  endif()
  set(whole_labels whole)
  foreach(label IN LISTS labels)
    if(NOT label MATCHES "^(unit|threads|display)$")
      list(APPEND whole_labels ${label})
    endif()
  endforeach()
  add_test(NAME ${target}.whole
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/test-env ${CMAKE_BINARY_DIR}/test-home/${target}.whole
      ${CMAKE_BINARY_DIR}/Resources ${CMAKE_BINARY_DIR}/test-fonts/fonts.conf $<TARGET_FILE:${target}>)
  set_tests_properties(${target}.whole PROPERTIES LABELS "${whole_labels}" TIMEOUT 900)
endfunction()

# vexil_allocator(<executable>)
# Links a program with jemalloc (when found) and its settings. glibc's
# allocator slows down with the heap's history: after a first sync of a large
# library every small allocation searched longer free lists, and a pick cost
# twice as much at 100,000 colours as at 1,000.
function(vexil_allocator target)
  if(TARGET PkgConfig::JEMALLOC)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/picker/AllocatorSettings.c)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
