# Like every target's, a test program's files are compiled in batches:
# cmake/unity.cmake says what that asks of a test file.
#
# Registers a GoogleTest program's tests with CTest, one CTest test each.
#   morvish_gtest(target [THREADED Suite...])
# The suites named after THREADED start threads of their own or through the
# code they test (the service thread, the event loop, servers on 127.0.0.1);
# their tests carry the label `threaded`, and scripts/test runs them under
# ThreadSanitizer as well, building for it only the programs that hold them
# (the target `threaded_tests`).
add_custom_target(threaded_tests)
function(morvish_gtest target)
  cmake_parse_arguments(arg "" "" "THREADED" ${ARGN})
  set(common DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  if(NOT arg_THREADED)
    gtest_discover_tests(${target} ${common})
    return()
  endif()
  add_dependencies(threaded_tests ${target})
  list(TRANSFORM arg_THREADED APPEND ".*")
  list(JOIN arg_THREADED ":" threaded)
  gtest_discover_tests(${target} TEST_FILTER "-${threaded}" ${common})
  gtest_discover_tests(${target} TEST_FILTER "${threaded}" ${common} LABELS threaded)
endfunction()

# The test files whose suites start threads make a program of their own, so
# that the ThreadSanitizer build compiles only them; a threaded suite belongs
# in one of these files.
#   morvish_split_threaded(<files var> <threaded files var> <name>...)
# takes the files tests/<name>.cpp out of <files var> into <threaded files var>.
function(morvish_split_threaded files_var threaded_var)
  set(threaded ${ARGN})
  list(TRANSFORM threaded PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/tests/")
  list(TRANSFORM threaded APPEND ".cpp")
  set(rest ${${files_var}})
  foreach(file IN LISTS threaded)
    if(NOT file IN_LIST rest)
      message(FATAL_ERROR "morvish_split_threaded: no test file ${file}")
    endif()
  endforeach()
  list(REMOVE_ITEM rest ${threaded})
  set(${files_var} ${rest} PARENT_SCOPE)
  set(${threaded_var} ${threaded} PARENT_SCOPE)
endfunction()
