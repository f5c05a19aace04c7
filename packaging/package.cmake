# The Debian package: `cpack -G DEB` in the build folder makes quivet_<version>_<arch>.deb from
# what the install rules lay out. Included from the top-level CMakeLists.txt.

# The changelog's newest entry names the version the package is built as: they must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog QUIVET_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QUIVET_CHANGELOG_TOP MATCHES "^quivet \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${QUIVET_CHANGELOG_TOP}\": "
                      "its newest entry must be version ${PROJECT_VERSION}")
endif()

# The architecture as dpkg names it (amd64, arm64...), so the tests know the file's name too.
find_program(QUIVET_DPKG dpkg)
if(QUIVET_DPKG)
  execute_process(COMMAND ${QUIVET_DPKG} --print-architecture
                  OUTPUT_VARIABLE QUIVET_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(QUIVET_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(QUIVET_DEB_NAME quivet_${PROJECT_VERSION}_${QUIVET_DEB_ARCH}.deb)
# Where the tests make the package (`cpack -B`), away from one a sysop makes in the build folder.
set(QUIVET_DEB ${PROJECT_BINARY_DIR}/deb/${QUIVET_DEB_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quivet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QUiVET COURiERS")
set(CPACK_PACKAGE_CONTACT "QUiVET COURiERS <sysop@quivet.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "membership application form of a BBS file courier group")
set(CPACK_PACKAGE_DESCRIPTION
    "An applicant meets the group's advert, answers eighteen questions, one\n"
    "per cleared screen, and leaves a plain text file named after the handle.\n"
    "The form draws an 80x25 PC colour text screen with code page 437 glyphs\n"
    "on any Linux terminal, and runs as a door behind a bulletin board or a\n"
    "telnet or ssh server.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUIVET_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME ${QUIVET_DEB_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped as dh_strip strips a program, after the install into the staging folder.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# postinst makes the user with systemd-sysusers, or else with useradd (passwd). Then the libraries
# the binary links, with the versions its symbols need, as dpkg-shlibdeps (dpkg-dev) reads them
# from the binary and adds them here; without it, the two libraries the program links (the C
# library and libtelnet), with no version.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd | systemd-sysusers")
find_program(QUIVET_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUIVET_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps missing: the package depends on libc6 and libtelnet2 with no version")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6, libtelnet2")
endif()
# The maintainer scripts: postinst makes the user, group and folder (sysusers.conf and
# tmpfiles.conf say which), postrm removes the folder on purge when it is empty. Strict
# permissions: the scripts 0755, whatever the checkout gave them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by the scripts that CPack runs.
set(CPACK_QUIVET_STRIP ${CMAKE_STRIP})
set(CPACK_QUIVET_BINDIR ${CMAKE_INSTALL_BINDIR})
include(CPack)
