# The real game logs the tests read live outside the repository: in the
# folder that -DMORVISH_TESTDATA=... or the environment's MORVISH_TESTDATA
# names (a relative one from the repository's root), else ../shared/testdata
# beside the project; testing/testdata_files.txt lists them. The tests read
# the folder as made absolute here, whatever folder they run in. A clone
# without them still builds, and its tests pass: each test that needs them is
# skipped, saying why (testing/testdata.h), and CTest lists it as skipped.
# Under CI (CI=true) such a test fails instead, and scripts/test stops before
# building: running the tests needs the logs, building and the demo don't.
get_filename_component(testdata_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT MORVISH_TESTDATA)
  if(NOT "$ENV{MORVISH_TESTDATA}" STREQUAL "")
    set(MORVISH_TESTDATA "$ENV{MORVISH_TESTDATA}")
  else()
    set(MORVISH_TESTDATA "../shared/testdata")
  endif()
endif()
get_filename_component(MORVISH_TESTDATA "${MORVISH_TESTDATA}" ABSOLUTE BASE_DIR "${testdata_root}")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${testdata_root}/testing/testdata_files.txt")
file(STRINGS "${testdata_root}/testing/testdata_files.txt" MORVISH_TESTDATA_FILES REGEX "^[^#]")
message(STATUS "The tests read the real game logs in ${MORVISH_TESTDATA}")
unset(testdata_root)
