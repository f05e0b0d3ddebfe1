# fg_package([CLOUD_MODULE] PUBLIC <targets...> DEPS <targets...> LIBS <libs...> EXCLUDE <files...>)
# Builds the folder's *.cpp into the static library fg_<package>, where <package> is the folder
# below src/ with slashes turned into underscores. Headers are included as "<package>/file.h".
# PUBLIC names the packages (and libraries) the package's public headers include, which its
# users get with it; DEPS and LIBS what only its own sources use. A header whose name contains
# "internal" is the package's own. scripts/check-includes keeps these lists true.
# CLOUD_MODULE puts the package in the daemon's cloud module (cmake/cloud_module.cmake). It comes
# first: scripts/check-includes reads a word after a list's keyword as part of that list.
function(fg_package)
  cmake_parse_arguments(P "CLOUD_MODULE" "" "PUBLIC;DEPS;LIBS;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" pkg ${rel})
  if(P_CLOUD_MODULE AND NOT ARGV0 STREQUAL "CLOUD_MODULE")
    message(FATAL_ERROR "fg_${pkg}: CLOUD_MODULE comes first in fg_package, before the lists")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex IN LISTS P_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(fg_${pkg} STATIC ${srcs})
    target_include_directories(fg_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    # fmt is in commons/error.h, which every package's headers reach.
    target_link_libraries(fg_${pkg} PUBLIC ${P_PUBLIC} fmt::fmt Threads::Threads
                                    PRIVATE ${P_DEPS} ${P_LIBS})
    if(P_CLOUD_MODULE)
      fg_cloud_module_package(fg_${pkg} ${P_PUBLIC} ${P_DEPS} ${P_LIBS})
    endif()
  else()
    if(P_CLOUD_MODULE)
      message(FATAL_ERROR "fg_${pkg} has no sources: a package of headers only has nothing to put in "
                          "the cloud module")
    endif()
    # Headers only: whatever they include, their users need.
    add_library(fg_${pkg} INTERFACE)
    target_include_directories(fg_${pkg} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(fg_${pkg} INTERFACE ${P_PUBLIC} ${P_DEPS} ${P_LIBS} fmt::fmt Threads::Threads)
  endif()
endfunction()

# fg_program(<name> DEPS <targets...>): the folder's main.cpp as an executable written to bin/.
# These are the programs that ship: optimised, and in an optimised build their debug
# information goes to bin/<name>.debug (found through the program's debug link), so the
# program itself stays small. The daemon copies its own file into memory at every start.
function(fg_program name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  fg_split_debug(${name})
endfunction()

# fg_split_debug(<target>): with FG_SPLIT_DEBUG, moves the program's debug information and its
# symbol table to <program>.debug beside it and leaves a debug link, so debuggers and profilers
# still find them. The exported symbols stay in the program for the names in stack traces.
function(fg_split_debug name)
  if(FG_SPLIT_DEBUG)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
              $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
endfunction()

# fg_bench(<name> DEPS <targets...>): bench/<name>_bench.cpp as build/bench/bench_<name>.
function(fg_bench name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_link_libraries(bench_${name} PRIVATE ${P_DEPS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# fg_tests(DEPS <targets...> [TIMEOUT s] [LABELS ...] [BY_SUITE])
# One gtest program per test folder (tests/<package>/*_test.cpp), named test_<package>.
# FG_BIN_DIR tells tests where the built programs are.
# The program is one test entry, <package>; with BY_SUITE each of its gtest suites is an entry of
# its own, <package>.<Suite>, so CTest runs them side by side, and TIMEOUT is each suite's limit.
# Suites are read from the program when CTest starts (cmake/test_suites.cmake): a new suite, in a
# new source or an old one, needs nothing here.
function(fg_tests)
  cmake_parse_arguments(P "BY_SUITE" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  cmake_language(DEFER CALL fg_test_helpers)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" pkg ${rel})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # a test folder without tests yet
  endif()
  set(name test_${pkg})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${P_DEPS} fg_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE FG_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             FG_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  if(P_BY_SUITE)
    set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    string(CONCAT content
           "set(FG_SUITES_PROGRAM [==[$<TARGET_FILE:${name}>]==])\nset(FG_SUITES_ENTRY ${pkg})\n"
           "set(FG_SUITES_TIMEOUT ${P_TIMEOUT})\nset(FG_SUITES_LABELS [==[${P_LABELS}]==])\n"
           "include([==[${CMAKE_SOURCE_DIR}/cmake/test_suites.cmake]==])\n")
    file(GENERATE OUTPUT ${suites} CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites})
    return()
  endif()
  add_test(NAME ${pkg} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${pkg} PROPERTIES TIMEOUT ${P_TIMEOUT} LABELS "${P_LABELS}")
endfunction()

# fg_test_build(<folder>...): the test programs (test_<folder>) and the test-only libraries made
# in these folders compile at FG_TEST_OPT; the code under test is the libraries', built as they
# ship. Every test program starts from one precompiled header of the test framework and the
# standard headers the tests use most: parsing those was most of a test source's cost.
function(fg_test_build)
  set(pch_src ${CMAKE_BINARY_DIR}/fg_test_pch.cpp)
  if(NOT EXISTS ${pch_src})
    file(WRITE ${pch_src} "// the precompiled header's own translation unit\n")
  endif()
  add_library(fg_test_pch OBJECT ${pch_src})
  # The same flags and definitions as every test program, or the compiler refuses the header.
  target_link_libraries(fg_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt Threads::Threads)
  target_compile_definitions(fg_test_pch PRIVATE FG_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                                 FG_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # -pthread: some libraries hand it to their users and it defines a macro the headers read.
  target_compile_options(fg_test_pch PRIVATE ${FG_TEST_OPT} -pthread)
  target_precompile_headers(fg_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <vector>)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE" AND t MATCHES "^test_")
        target_precompile_headers(${t} REUSE_FROM fg_test_pch)
        target_compile_options(${t} PRIVATE -pthread)
        if(FG_HAVE_LLD)
          target_link_options(${t} PRIVATE -fuse-ld=lld)
          set_target_properties(${t} PROPERTIES FG_TEST_PROGRAM ON)
        endif()
      endif()
      if((type STREQUAL "EXECUTABLE" AND t MATCHES "^test_") OR type STREQUAL "STATIC_LIBRARY")
        # A test folder's sources are compiled a few at a time as one unit: they read the same
        # project headers, and parsing those again for every source was most of the rest of a
        # test's time. Batches, not the whole folder, so that changing a test recompiles a few.
        # A source whose file-local names clash with another's says SKIP_UNITY_BUILD_INCLUSION.
        set_target_properties(${t} PROPERTIES UNITY_BUILD ${FG_TEST_UNITY_BUILD} UNITY_BUILD_MODE BATCH
                                              UNITY_BUILD_BATCH_SIZE ${FG_TEST_UNITY_BATCH})
      endif()
      if(FG_TEST_OPT AND ((type STREQUAL "EXECUTABLE" AND t MATCHES "^test_") OR
                          type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$"))
        target_compile_options(${t} PRIVATE ${FG_TEST_OPT})
      endif()
    endforeach()
  endforeach()
endfunction()

# fg_library_build(<folder>...): the libraries and programs made in these folders start from a
# precompiled header of the standard headers and fmt that most sources include: a quarter less
# compile time for the libraries, most of it in their small sources, where parsing these headers
# was most of the work. Only headers that most sources include: every source pays for loading
# the header, used or not. Position-independent packages (the cloud module's) and the module
# itself need a header of their own built with -fPIC: the compiler refuses a header made with
# other code-generation flags and silently parses it instead. -pthread on every target, as in
# the header's own build, for it defines a macro the standard headers read.
function(fg_library_build)
  set(pch_src ${CMAKE_BINARY_DIR}/fg_lib_pch.cpp)
  if(NOT EXISTS ${pch_src})
    file(WRITE ${pch_src} "// the precompiled header's own translation unit\n")
  endif()
  foreach(kind IN ITEMS fg_lib_pch fg_lib_pch_pic)
    add_library(${kind} OBJECT ${pch_src})
    target_link_libraries(${kind} PRIVATE fmt::fmt Threads::Threads)
    target_compile_options(${kind} PRIVATE -pthread)
    target_precompile_headers(${kind} PRIVATE
      <fmt/format.h> <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional>
      <string> <string_view> <vector>)
  endforeach()
  set_target_properties(fg_lib_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
      if(pic OR type MATCHES "^(MODULE|SHARED)_LIBRARY$")
        target_precompile_headers(${t} REUSE_FROM fg_lib_pch_pic)
      else()
        target_precompile_headers(${t} REUSE_FROM fg_lib_pch)
      endif()
      target_compile_options(${t} PRIVATE -pthread)
    endforeach()
  endforeach()
endfunction()

# The other programs of a test folder are helpers the tests start (probes, stand-ins): they run
# as the shipped programs do, so they are built the same way, their debug information split
# off. fg_tests calls this at the end of the folder, once its helpers exist.
function(fg_test_helpers)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT t MATCHES "^test_")
      fg_split_debug(${t})
    endif()
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/cloud_module.cmake)
