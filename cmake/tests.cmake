# Registers a GoogleTest program's tests with CTest, one CTest test each.
#   morvish_gtest(target [THREADED Suite...])
# The suites named after THREADED start threads of their own or through the
# code they test (the service thread, the event loop, servers on 127.0.0.1);
# their tests carry the label `threaded`, and scripts/test runs them under
# ThreadSanitizer as well.
function(morvish_gtest target)
  cmake_parse_arguments(arg "" "" "THREADED" ${ARGN})
  set(common DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  if(NOT arg_THREADED)
    gtest_discover_tests(${target} ${common})
    return()
  endif()
  list(TRANSFORM arg_THREADED APPEND ".*")
  list(JOIN arg_THREADED ":" threaded)
  gtest_discover_tests(${target} TEST_FILTER "-${threaded}" ${common})
  gtest_discover_tests(${target} TEST_FILTER "${threaded}" ${common} LABELS threaded)
endfunction()
