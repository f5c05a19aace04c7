# The terminal tests' harness (harness.h includes its headers), for the benchmarks, which drive
# the program with it too; tests/CMakeLists.txt builds every file of tests/pty/.
set(QUIVET_PTY_HARNESS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/long_advert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/many_callers.cpp
)
