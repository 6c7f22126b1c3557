# The real game logs the tests read live outside the repository: in the
# folder that -DMORVISH_TESTDATA=... or the environment's MORVISH_TESTDATA
# names, else ../shared/testdata beside the project. A clone without them
# still builds, and its tests pass: each test that needs them (its body starts
# with MORVISH_NEEDS_TESTDATA(), testing/testdata.h) is skipped, saying why,
# and this says here once which they are. CI always has them: under CI=true
# their absence stops the configuration, for a run that skipped them would
# prove less than it says.
if(NOT MORVISH_TESTDATA)
  if(NOT "$ENV{MORVISH_TESTDATA}" STREQUAL "")
    set(MORVISH_TESTDATA "$ENV{MORVISH_TESTDATA}")
  else()
    set(MORVISH_TESTDATA "${CMAKE_SOURCE_DIR}/../shared/testdata")
  endif()
endif()
get_filename_component(MORVISH_TESTDATA "${MORVISH_TESTDATA}" ABSOLUTE)

if(NOT IS_DIRECTORY "${MORVISH_TESTDATA}/combat-logs")
  set(where "no folder ${MORVISH_TESTDATA}/combat-logs (set MORVISH_TESTDATA to the folder that holds combat-logs/)")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "The real game logs aren't found: ${where}. CI runs every test, those that read them too.")
  endif()
  file(GLOB test_files ${CMAKE_SOURCE_DIR}/agent/tests/*.cpp ${CMAKE_SOURCE_DIR}/tray/tests/*.cpp
       ${CMAKE_SOURCE_DIR}/tray/tests/desktop/*.cpp)
  set(skipped "")
  foreach(file IN LISTS test_files)
    file(READ "${file}" text)
    if(NOT text MATCHES "MORVISH_NEEDS_TESTDATA\\(\\)")
      continue()
    endif()
    # Each mark belongs to the test whose header came last before it.
    string(REGEX MATCHALL "TEST(_F)?\\([A-Za-z0-9_]+,[ \n]*[A-Za-z0-9_]+\\)|MORVISH_NEEDS_TESTDATA\\(\\)" marks
                 "${text}")
    set(test "")
    foreach(mark IN LISTS marks)
      if(mark MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+),[ \n]*([A-Za-z0-9_]+)\\)$")
        set(test "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      elseif(test)
        list(APPEND skipped "${test}")
      endif()
    endforeach()
  endforeach()
  list(LENGTH skipped count)
  list(JOIN skipped "\n  " skipped)
  message(NOTICE "The real game logs aren't found: ${where}. CTest will list as skipped the ${count} tests that "
                 "read them (with the runs of the same tests under other names, such as listed.*):\n  ${skipped}")
endif()
