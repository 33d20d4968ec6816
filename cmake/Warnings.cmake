# Every target builds with -Wall -Wextra; the plug-in's own layers (the
# common runtime, the engine, the resizer framework, the API and the
# component) fail on a warning. Only under GCC: the compiler the tree is
# built and tested with. Other compilers still print their warnings.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

set(CORVANE_WARNINGS_AS_ERRORS_FLAGS $<$<OR:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<COMPILE_LANG_AND_ID:C,GNU>>:-Werror>)

# corvane_folder_targets(<variable> <folder>...): every library and program
# defined in these folders of the tree (and below them). Called once every
# folder has been added.
function(corvane_folder_targets variable)
  set(prefixes)
  foreach(folder ${ARGN})
    list(APPEND prefixes ${CMAKE_SOURCE_DIR}/${folder}/)
  endforeach()
  set(found)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending directory)
    get_property(below DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${below})
    set(chosen OFF)
    foreach(prefix ${prefixes})
      string(FIND "${directory}/" "${prefix}" at)
      if(at EQUAL 0)
        set(chosen ON)
      endif()
    endforeach()
    if(NOT chosen)
      continue()
    endif()
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# corvane_warnings_as_errors(<folder>...): every library and program defined
# in these folders of the tree (and below them) fails on a warning. Called
# once every folder has been added.
function(corvane_warnings_as_errors)
  corvane_folder_targets(targets ${ARGN})
  foreach(target ${targets})
    target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS_AS_ERRORS_FLAGS})
  endforeach()
endfunction()
