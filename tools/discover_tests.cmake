# Makes the test list of one test binary, as CTest would the first time it
# runs in a build folder, without defining the tests:
#   cmake -DINCLUDE_FILE=<build>/.../<binary>[1]_include.cmake -P discover_tests.cmake
# tools/dev.sh runs one of these for every binary side by side before the
# suite; CTest then finds each list made and newer than its binary.
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
# GoogleTest's discovery module runs on its own when included by a script;
# here the include file calls it.
unset(CMAKE_SCRIPT_MODE_FILE)
include("${INCLUDE_FILE}")
