# The support library's sources, for tests/CMakeLists.txt and fuzz/CMakeLists.txt (which builds on
# its own) alike.
set(QUIVET_TEST_SUPPORT_SOURCES application.cpp cp437.cpp utf8.cpp csi.cpp vterm_screen.cpp
    files.cpp child.cpp process.cpp pty_child.cpp terminal.cpp telnet_caller.cpp)
list(TRANSFORM QUIVET_TEST_SUPPORT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
