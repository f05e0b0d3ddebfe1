# The daemon's cloud module (src/daemon/cloud_module.h): the packages that need OpenSSL,
# libcurl, libarchive or SQLite (TLS, downloads, archives, the secret vault) live in a shared
# object built into the daemon's program file and loaded by the daemon proper, so that the
# program every function init is executed from maps none of those libraries. A package of the
# module is compiled position-independent (once, for everyone: its tests and other programs link
# the same archive), linked into the module and never into the daemon. The packages it uses that
# are not in the module are linked into the daemon instead, and the module binds to the daemon's
# copy of them: one state per package in the process.
#
# Adding a package to the module: `fg_package(CLOUD_MODULE ...)` in the package's own
# CMakeLists.txt, nothing else. The daemon must not link it, directly or through a package it
# links (the configuration stops if it does): what the daemon needs of it is a call, below.
#
# Adding a call from the daemon into the module:
#  1. Interface: a pure virtual member of the factory interface of its concern in
#     src/daemon/cloud_module.h (TlsKeysFactory: TLS and the key server; CloudClientFactory: the
#     HTTP clients of the cloud services; DeploymentFactory: the deployment machinery and the
#     system shadows). A new concern gets an interface of its own and an accessor in CloudModule.
#  2. Factory: its override in src/daemon/cloud/<concern>.cpp, forwarding to the package; the
#     package's headers come through daemon_cloud's target_include_directories in
#     src/daemon/cloud/CMakeLists.txt. A new interface gets a file there and is handed out by
#     src/daemon/cloud/module.cpp.
#  3. Daemon: calls it as cloud.<Concern>().<Call>(...) on the module src/daemon/main.cpp loads.
#     Types that cross are declared in cloud_module.h or by packages the daemon links; a function
#     of a module package called from the daemon fails the daemon's link.
# What the module uses of the daemon's packages needs no step: the daemon's link is required to
# provide it (fg_cloud_module below).

# fg_cloud_module_package(<package> <its links...>): fg_package's part for a CLOUD_MODULE package,
# called where the package is defined.
function(fg_cloud_module_package pkg)
  set_property(GLOBAL APPEND PROPERTY FG_CLOUD_MODULE_PACKAGES ${pkg})
  set_target_properties(${pkg} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # The module is linked at the end of the configuration, outside this folder: the libraries
  # found here must be seen there.
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(global ${lib} IMPORTED_GLOBAL)
      get_target_property(dir ${lib} SOURCE_DIR)
      if(imported AND NOT global AND dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
        set_target_properties(${lib} PROPERTIES IMPORTED_GLOBAL TRUE)
      endif()
    endif()
  endforeach()
endfunction()

# fg_cloud_module(<module> PROGRAM <program>): <module> (an add_library(... MODULE) target whose
# sources hold the entry) becomes <program>'s cloud module: built to bin/<program>-cloud.so (its
# debug information split off like a program's), its bytes placed in <program> by an .incbin
# (src/daemon/cloud_module_image.cpp names them), and every symbol it imports from the program
# required of the program's link. Call it after the program is defined.
function(fg_cloud_module module)
  cmake_parse_arguments(P "" "PROGRAM" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/bin/${P_PROGRAM}-cloud.so)
  set(imports ${CMAKE_BINARY_DIR}/bin/${P_PROGRAM}-cloud.imports)
  set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${P_PROGRAM}-cloud
                                             LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_libraries(${module} PRIVATE fmt::fmt Threads::Threads)
  # Calls between the module's own functions are bound when it is linked, not looked up through
  # every object of the process when it is loaded (about 1,500 fewer symbol look-ups of the
  # daemon's start). Its data still binds to the program's copy where both have one (inline
  # variables, statics of inline functions, type information): one state per package remains.
  target_link_options(${module} PRIVATE -Wl,-Bsymbolic-functions)
  fg_split_debug(${module})
  # What the module takes from the program: the undefined symbols of our own namespace.
  add_custom_command(TARGET ${module} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=${out} -DOUT=${imports}
            -P ${CMAKE_SOURCE_DIR}/cmake/cloud_module_imports.cmake
    BYPRODUCTS ${imports}
    VERBATIM)

  # The bytes, in a read-only section of the program, from a page start so that the program's
  # copy can leave their pages out (clonebinary::SplitPart). The compiler cache never caches an
  # .incbin (it cannot see the file), so a new module always reaches the program.
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${module}_image.cpp)
  file(WRITE ${image}.in
"// Generated by cmake/cloud_module.cmake: the bytes of ${P_PROGRAM}'s cloud module.
__asm__(\".section .rodata.fg_cloud_module_image,\\\"a\\\",@progbits\\n\"
        \".balign 4096\\n\"
        \".globl fg_cloud_module_image_begin\\n\"
        \".hidden fg_cloud_module_image_begin\\n\"
        \"fg_cloud_module_image_begin:\\n\"
        \".incbin \\\"${out}\\\"\\n\"
        \".globl fg_cloud_module_image_end\\n\"
        \".hidden fg_cloud_module_image_end\\n\"
        \"fg_cloud_module_image_end:\\n\"
        \".previous\\n\");
")
  configure_file(${image}.in ${image} COPYONLY)
  target_sources(${P_PROGRAM} PRIVATE ${image})
  # Only the assembler's bytes: no precompiled header to load.
  set_source_files_properties(${image} TARGET_DIRECTORY ${P_PROGRAM} PROPERTIES OBJECT_DEPENDS ${out}
                              SKIP_PRECOMPILE_HEADERS ON)
  add_dependencies(${P_PROGRAM} ${module})
  target_link_options(${P_PROGRAM} PRIVATE "LINKER:@${imports}")
  set_property(TARGET ${P_PROGRAM} APPEND PROPERTY LINK_DEPENDS ${imports})

  # The packages are all defined only at the end of the configuration.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL fg_cloud_module_link [[${module}]] [[${P_PROGRAM}]])")
endfunction()

# The fg_ targets a target links, transitively (through PUBLIC and PRIVATE links alike).
function(fg_link_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(l IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l MATCHES "^fg_")
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(fg_cloud_module_link module program)
  get_property(packages GLOBAL PROPERTY FG_CLOUD_MODULE_PACKAGES)
  if(NOT packages)
    message(FATAL_ERROR "${module}: no package declares itself part of the cloud module (fg_package CLOUD_MODULE)")
  endif()
  set(archives)
  set(module_side)
  set(program_side)
  foreach(pkg IN LISTS packages)
    list(APPEND archives $<TARGET_FILE:${pkg}>)
    add_dependencies(${module} ${pkg})
    get_target_property(libs ${pkg} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(l IN_LIST packages)
        continue()
      elseif(l MATCHES "^fg_")
        list(APPEND program_side ${l})
      else()
        list(APPEND module_side ${l})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES module_side)
  list(REMOVE_DUPLICATES program_side)
  # A group: the archives' order among themselves does not matter.
  target_link_libraries(${module} PRIVATE -Wl,--start-group ${archives} -Wl,--end-group ${module_side})
  target_link_libraries(${program} PRIVATE ${program_side})

  fg_link_closure(${program} linked)
  foreach(pkg IN LISTS packages)
    if(pkg IN_LIST linked)
      message(FATAL_ERROR "${program} links ${pkg}, which lives in its cloud module: reach it through "
                          "daemon/cloud_module.h, never by linking it")
    endif()
  endforeach()
endfunction()
