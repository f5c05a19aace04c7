# The terminal tests' harness (harness.h includes its headers), for the benchmarks, which drive
# the program with it too; tests/CMakeLists.txt builds every file of tests/pty/.
set(QUIVET_PTY_HARNESS_SOURCES session.cpp form_script.cpp process.cpp long_advert.cpp
    many_callers.cpp)
list(TRANSFORM QUIVET_PTY_HARNESS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
