# Compiler flags shared by every target of the project.

# Warnings as errors; subdirectories add ${ORVA_WARNINGS} to their targets.
set(ORVA_WARNINGS -Wall -Wextra -Werror)

if(ORVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ORVA3C_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The settings of every object that goes into the library: no exceptions,
# hidden symbols (the export map and the static archive's localisation
# decide what a host sees).
function(orva3c_library_object target)
  target_compile_options(${target} PRIVATE ${ORVA_WARNINGS} -fno-exceptions)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PUBLIC yyjson::yyjson Threads::Threads)
endfunction()
