# Run by the build after each link of a test program (league_add_test in
# cmake/LeagueTesting.cmake, which says why): removes the program's list of
# tests under its lock, which a ctest holds while it lists the program and
# reads the list, so that the next ctest lists the program just linked.
#
#   cmake -D LOCK=<lock file> -D LIST=<list file> -D TIMEOUT=<seconds> -P DropTestList.cmake
foreach(name LOCK LIST TIMEOUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "DropTestList.cmake needs -D ${name}=...")
  endif()
endforeach()
file(LOCK "${LOCK}" GUARD PROCESS TIMEOUT ${TIMEOUT} RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "Cannot lock the list of tests ${LIST} (${LOCK}) within ${TIMEOUT} s: "
                      "${locked}")
endif()
file(REMOVE "${LIST}")
file(LOCK "${LOCK}" RELEASE)
