# Read by CTest, not by CMake: registers one test entry per gtest suite of a test program, so that
# `ctest -j` runs a long program's suites side by side, each within a limit of its own. The
# suites come from the program's own list (--gtest_list_tests) when CTest starts, so a suite added
# to any source, or a new source, is registered with no change to the CMake files. The list is
# kept beside the program and read again only when the program is newer.
#
# Set before including (fg_tests writes them): FG_SUITES_PROGRAM, FG_SUITES_ENTRY (the prefix of
# the entries' names), FG_SUITES_TIMEOUT (each entry's) and FG_SUITES_LABELS.

set(_fg_list "${FG_SUITES_PROGRAM}.suites")
set(_fg_suites "")
set(_fg_listed FALSE)
if(EXISTS "${FG_SUITES_PROGRAM}")
  if(EXISTS "${_fg_list}" AND "${_fg_list}" IS_NEWER_THAN "${FG_SUITES_PROGRAM}")
    file(STRINGS "${_fg_list}" _fg_suites)
    set(_fg_listed TRUE)
  else()
    execute_process(COMMAND "${FG_SUITES_PROGRAM}" --gtest_list_tests
                    OUTPUT_VARIABLE _fg_out RESULT_VARIABLE _fg_rc ERROR_QUIET TIMEOUT 120)
    if(_fg_rc EQUAL 0)
      # Only the suite lines matter: nothing in the rest may split or join the list's items.
      string(REGEX REPLACE "[][;\\]" "_" _fg_out "${_fg_out}")
      string(REPLACE "\n" ";" _fg_lines "${_fg_out}")
      foreach(_fg_line IN LISTS _fg_lines)
        # "Suite." or "Prefix/Suite." (a typed suite adds "  # TypeParam = ..."); the cases are indented.
        if(_fg_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
          list(APPEND _fg_suites "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      string(REPLACE ";" "\n" _fg_text "${_fg_suites}")
      file(WRITE "${_fg_list}" "${_fg_text}\n")
      set(_fg_listed TRUE)
    endif()
  endif()
endif()

if(NOT _fg_listed OR NOT _fg_suites)
  # Not built, or it could not list its cases: one entry runs it whole, and fails as it does.
  add_test("${FG_SUITES_ENTRY}" "${FG_SUITES_PROGRAM}" --gtest_color=no)
  set_tests_properties("${FG_SUITES_ENTRY}" PROPERTIES TIMEOUT "${FG_SUITES_TIMEOUT}" LABELS "${FG_SUITES_LABELS}")
else()
  foreach(_fg_suite IN LISTS _fg_suites)
    set(_fg_name "${FG_SUITES_ENTRY}.${_fg_suite}")
    add_test("${_fg_name}" "${FG_SUITES_PROGRAM}" "--gtest_filter=${_fg_suite}.*" --gtest_color=no)
    set_tests_properties("${_fg_name}" PROPERTIES TIMEOUT "${FG_SUITES_TIMEOUT}" LABELS "${FG_SUITES_LABELS}")
  endforeach()
endif()
