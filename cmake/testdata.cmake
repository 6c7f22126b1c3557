# The real game logs the tests read live outside the repository: in the
# folder that -DMORVISH_TESTDATA=... or the environment's MORVISH_TESTDATA
# names, else ../shared/testdata beside the project; testing/testdata_files.txt
# lists them. A clone without them still builds, and its tests pass: each test
# that needs them is skipped, saying why (testing/testdata.h), and CTest lists
# it as skipped. CI always has them: under CI=true a missing or empty one stops
# the configuration, for a run that skipped them would prove less than it says.
if(NOT MORVISH_TESTDATA)
  if(NOT "$ENV{MORVISH_TESTDATA}" STREQUAL "")
    set(MORVISH_TESTDATA "$ENV{MORVISH_TESTDATA}")
  else()
    set(MORVISH_TESTDATA "${CMAKE_SOURCE_DIR}/../shared/testdata")
  endif()
endif()
get_filename_component(MORVISH_TESTDATA "${MORVISH_TESTDATA}" ABSOLUTE)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/testing/testdata_files.txt")
file(STRINGS "${CMAKE_SOURCE_DIR}/testing/testdata_files.txt" MORVISH_TESTDATA_FILES REGEX "^[^#]")

if("$ENV{CI}" STREQUAL "true")
  set(missing "")
  foreach(file IN LISTS MORVISH_TESTDATA_FILES)
    set(path "${MORVISH_TESTDATA}/${file}")
    set(size 0)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      file(SIZE "${path}" size)
    endif()
    if(size EQUAL 0)
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "The real game logs aren't all in ${MORVISH_TESTDATA}: ${missing} missing or empty (set "
                        "MORVISH_TESTDATA to the folder that holds combat-logs/). CI runs every test, those that "
                        "read them too.")
  endif()
endif()
