# orva3c_run_path(VAR TARGET): sets VAR to a program that runs TARGET's
# executable: the executable itself, or, when cross-compiling, a small
# wrapper script that runs it through CMAKE_CROSSCOMPILING_EMULATOR. Tests
# that start a tool as a child process start this path.
function(orva3c_run_path var target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
    file(GENERATE OUTPUT ${wrapper}
         CONTENT "#!/bin/sh\nexec '${emulator}' '$<TARGET_FILE:${target}>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set(${var} ${wrapper} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()
