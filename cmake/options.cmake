option(FG_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(FG_BUILD_BENCH "Build the benchmarks" ON)

# An optimised build compiles the libraries and programs at the build type's level (-O2 -g for
# RelWithDebInfo) and the tests' own code without optimisation and with line tables only (-O0
# -g1): test sources are heavy on templates and were two thirds of the build's time, and the
# code they test is still the libraries as they ship. Stack traces and stepping by line still
# work in a test; configure with -DFG_TEST_OPT="-Og;-g" to see a test's variables in a debugger.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(fg_test_opt_default -O0)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    list(APPEND fg_test_opt_default -g1)
  endif()
endif()
set(FG_TEST_OPT "${fg_test_opt_default}" CACHE STRING "Compile options of the tests' own code")
# The test programs and test libraries compile their sources in batches of FG_TEST_UNITY_BATCH
# (CMake's unity build, cmake/ferngate.cmake): a folder of many tests compiles in about a third
# less time. Configure with -DFG_TEST_UNITY_BUILD=OFF to compile each test source on its own,
# e.g. to check that it includes all it uses.
option(FG_TEST_UNITY_BUILD "Compile the tests' sources in batches" ON)
set(FG_TEST_UNITY_BATCH 8 CACHE STRING "Sources per batch of a test program's unity build")
# The libraries and programs carry line tables and function names only (-g1): enough for stack
# traces, profiles and stepping by line, and a quarter less of the build's time than full
# debug information, most of which went into describing local variables. Configure with
# -DFG_DEBUG_INFO=-g to see variables in a debugger or a core file.
set(FG_DEBUG_INFO "-g1" CACHE STRING "Debug information of the libraries and programs in a RelWithDebInfo build")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " ${FG_DEBUG_INFO} " CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(fg_split_default ON)
else()
  set(fg_split_default OFF)
endif()
option(FG_SPLIT_DEBUG "Move the programs' debug information to bin/<program>.debug" ${fg_split_default})

# Test programs link with lld where it is installed: linking a test program reads every
# library's debug information, and lld does that in a third of the time. The shipped programs
# keep the system's linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" FG_HAVE_LLD)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# scripts/build turns warnings into errors, so the builds of scripts/test and CI fail on a new
# one; a build configured by hand keeps them as warnings unless it asks for this.
option(FG_WERROR "Fail the build on a compiler warning" OFF)
if(FG_WERROR)
  add_compile_options(-Werror)
endif()
if(FG_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_link_options(-rdynamic)  # function names in logged stack traces

# The daemon copies its whole program into memory at every start and runs from that copy, and
# every function init starts from it too, so what the programs carry costs memory and start-up
# time. An optimised build drops the code and data nothing references, keeps the inline
# functions out of the exported symbols (which -rdynamic would otherwise keep alive, and which
# the dynamic loader would search at every start), links only the libraries a program uses and
# packs its relative relocations.
if(NOT FG_ASAN AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  add_compile_options(-ffunction-sections -fdata-sections $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  add_link_options(-Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" FG_LINKER_PACKS_RELOCS)
  if(FG_LINKER_PACKS_RELOCS)
    # Not for the test programs, which lld links (FG_TEST_PROGRAM) and which ship nowhere.
    add_link_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:FG_TEST_PROGRAM>>>:-Wl,-z,pack-relative-relocs>)
  endif()
endif()
