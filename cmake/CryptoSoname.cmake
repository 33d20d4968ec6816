# CORVANE_CRYPTO_SONAME: the soname of the libcrypto find_package(OpenSSL)
# found. The tree opens it by that name on first use instead of linking it.
if(NOT CORVANE_CRYPTO_SONAME)
  if(NOT OPENSSL_CRYPTO_LIBRARY OR NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "libcrypto's soname needs OPENSSL_CRYPTO_LIBRARY and objdump")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${OPENSSL_CRYPTO_LIBRARY}
                  OUTPUT_VARIABLE corvane_crypto_headers RESULT_VARIABLE corvane_crypto_status ERROR_QUIET)
  if(NOT corvane_crypto_status EQUAL 0 OR NOT corvane_crypto_headers MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
    message(FATAL_ERROR "Cannot read the soname of ${OPENSSL_CRYPTO_LIBRARY}")
  endif()
  set(CORVANE_CRYPTO_SONAME ${CMAKE_MATCH_1} CACHE INTERNAL "soname of libcrypto")
  message(STATUS "libcrypto is opened on first use as ${CORVANE_CRYPTO_SONAME}")
endif()

# corvane_crypto_soname_definition(<root of the tree>): gives the module that
# opens libcrypto (common/crypto_library.cpp) the soname, in every target of
# the calling folder that compiles it.
function(corvane_crypto_soname_definition root)
  set_source_files_properties(${root}/common/crypto_library.cpp PROPERTIES
    COMPILE_DEFINITIONS "CORVANE_CRYPTO_SONAME=\"${CORVANE_CRYPTO_SONAME}\"")
endfunction()

# corvane_read_soname(<variable> <library name> <fallback> [hint folders]):
# the soname of the library find_library finds, for a module that opens it
# on first use; the fallback where it or objdump cannot tell.
function(corvane_read_soname variable name fallback)
  set(soname "${fallback}")
  find_library(corvane_soname_path_${name} NAMES ${name} HINTS ${ARGN})
  if(corvane_soname_path_${name} AND CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${corvane_soname_path_${name}} OUTPUT_VARIABLE headers
                    ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND headers MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
      set(soname "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${variable} "${soname}" PARENT_SCOPE)
endfunction()
