# Compiler flags shared by every target of the project.

# Warnings as errors; subdirectories add ${ORVA_WARNINGS} to their targets.
set(ORVA_WARNINGS -Wall -Wextra -Werror)
# g++ 12 at -O3 reports overlapping copies inside std::string's own inline
# code that cannot happen (its -Wrestrict false positive); the optimised
# benchmark build stops on it otherwise.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVA_WARNINGS -Wno-restrict)
endif()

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
