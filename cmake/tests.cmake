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
  morvish_check_threaded(${target} ${arg_THREADED})
  add_dependencies(threaded_tests ${target})
  list(TRANSFORM arg_THREADED APPEND ".*")
  list(JOIN arg_THREADED ":" threaded)
  gtest_discover_tests(${target} TEST_FILTER "-${threaded}" ${common})
  gtest_discover_tests(${target} TEST_FILTER "${threaded}" ${common} LABELS threaded)
endfunction()

# The THREADED suites and the files of the program given them (see
# morvish_split_threaded below) are two lists: a suite defined in a file left
# out of that program would run without the label, never under
# ThreadSanitizer, and a file put in it without its suites named would do the
# same. Either stops the configuration: each suite is defined (TEST, TEST_F,
# TYPED_TEST or, as Prefix/Suite/N, an INSTANTIATE_...) in a file of the
# program, and each file of the program defines one of them.
function(morvish_check_threaded target)
  set(suites ${ARGN})
  get_target_property(files ${target} SOURCES)
  set(space "[ \t\r\n]*")
  set(found_suites "")
  foreach(file IN LISTS files)
    file(READ ${file} text)
    set(holds_one OFF)
    foreach(suite IN LISTS suites)
      if(suite MATCHES "^([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/[0-9]+$")
        set(pattern "(^|[^A-Za-z0-9_])INSTANTIATE_[A-Z_]*\\(${space}${CMAKE_MATCH_1}${space},${space}${CMAKE_MATCH_2}${space},")
      else()
        set(pattern "(^|[^A-Za-z0-9_])(TEST|TEST_F|TYPED_TEST)\\(${space}${suite}${space},")
      endif()
      if(text MATCHES "${pattern}")
        list(APPEND found_suites ${suite})
        set(holds_one ON)
      endif()
    endforeach()
    if(NOT holds_one)
      message(FATAL_ERROR "${target}: ${file} defines none of its THREADED suites: name them, "
        "or leave the file out of morvish_split_threaded()")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    if(NOT suite IN_LIST found_suites)
      message(FATAL_ERROR "${target}: no file of it defines the THREADED suite ${suite}: "
        "the file that does belongs in morvish_split_threaded()")
    endif()
  endforeach()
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
