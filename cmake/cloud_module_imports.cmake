# cmake -DNM=<nm> -DMODULE=<module.so> -DOUT=<file> -P cloud_module_imports.cmake
# Writes the linker options that require of the program every symbol of our namespace the module
# leaves undefined: one "--require-defined=<symbol>" a line, read by the program's link through
# @<file>. The libraries' symbols (versioned, or outside our namespace) are the dynamic loader's.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${MODULE} failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  # _ZN2fg..., _ZNK2fg... (const members), _ZTVN2fg... (vtables), _ZTIN2fg... (type information),
  # _ZThn8_N2fg... (thunks).
  if(name MATCHES "^_Z(T[VIS]|Th[n0-9]+_|Tv[n0-9_]+_)?N[rVKRO]*2fg" AND NOT name MATCHES "@")
    string(APPEND text "--require-defined=${name}\n")
  endif()
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
