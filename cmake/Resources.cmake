# The message table travels inside every module that links the common runtime:
# a zip in a section of its own that is not loaded into memory. The resource
# store finds it by reading the module file back.
set(CORVANE_RESOURCE_SECTION ".corvane_res" CACHE INTERNAL "")
set(CORVANE_MESSAGE_SOURCE ${CMAKE_SOURCE_DIR}/common/messages/messages.tsv)
set(CORVANE_RESOURCE_ZIP ${CMAKE_BINARY_DIR}/resources/CorvaneEx.zip)

function(corvane_build_resources)
  add_custom_command(
    OUTPUT ${CORVANE_RESOURCE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
    COMMAND corvane_msgzip ${CORVANE_MESSAGE_SOURCE} ${CORVANE_RESOURCE_ZIP}
    DEPENDS corvane_msgzip ${CORVANE_MESSAGE_SOURCE}
    COMMENT "Packing the message table")
  add_custom_target(corvane_resources DEPENDS ${CORVANE_RESOURCE_ZIP})
endfunction()

# Adds the resource zip to a linked module (shared library or executable).
function(corvane_embed_resources target)
  add_dependencies(${target} corvane_resources)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY}
            --remove-section=${CORVANE_RESOURCE_SECTION}
            --add-section ${CORVANE_RESOURCE_SECTION}=${CORVANE_RESOURCE_ZIP}
            --set-section-flags ${CORVANE_RESOURCE_SECTION}=noload,readonly
            $<TARGET_FILE:${target}>
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CORVANE_RESOURCE_ZIP})
endfunction()

# The stand-ins a program opens at run time (resource store, trace and
# operation-context libraries) are built before it.
function(corvane_depends_on_runtime_libs target)
  foreach(lib pellicor quibbet dravenel)
    if(TARGET ${lib})
      add_dependencies(${target} ${lib})
    endif()
  endforeach()
endfunction()
