# Writes the build text (the checkout's commit, "-dirty" with changes not yet committed) to
# OUT, the ".build" that `daemon -version` and `ferngated -v` print for a core package directory.
# The file is only rewritten when the text changes, so nothing that reads it rebuilds for nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty
                OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR text STREQUAL "")
  set(text "unknown (built outside a git checkout)")
endif()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL "${text}\n")
  file(WRITE "${OUT}" "${text}\n")
endif()
