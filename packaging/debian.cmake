# The Debian package, made by CPack's DEB generator from the install rules (scripts/package.sh).
# Its runtime libraries are what dpkg-shlibdeps finds in every program and module of the bundle;
# named here only what no ELF file says: the interpreter that runs the application server, and the
# sound server's client library that earshot talks through.

set(QM_PACKAGE_MAINTAINER "Quillmere maintainers <maintainers@quillmere.invalid>"
  CACHE STRING "The package's Maintainer field")

# Debian's documentation of the package: the copyright notice and the changelog, whose first
# entry must be this version, as must the newest release of the AppStream metadata.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quillmere \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's first entry is not version ${PROJECT_VERSION}")
endif()
file(READ ${CMAKE_SOURCE_DIR}/desktop/application.metainfo.xml.in metainfo)
if(NOT metainfo MATCHES "<releases>[ \n]*<release version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "the AppStream metadata's newest release is not version ${PROJECT_VERSION}")
endif()
# Compressed as Debian keeps them: gzip -9 without a time stamp.
foreach(doc changelog quillmere.1)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${doc}.gz
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${doc} > ${CMAKE_BINARY_DIR}/${doc}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${doc})
endforeach()
add_custom_target(package_docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/quillmere.1.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmere)
install(FILES ${CMAKE_BINARY_DIR}/quillmere.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${QM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live spatial audio mixing")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quillmere mixes live sound in space. Its mixer is a local web application"
  "that the launcher starts under the system's Python and opens in the browser."
  "The launcher's menu, on the desktop's tray and in the desktop's own menu for"
  "the application, opens the page again or quits."
  ""
  "earshot, the audio-source tool, lists the applications making sound and the"
  "input devices with two or more channels, and turns one of them into an input"
  "that the mixer can record.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libglib2.0-bin: gapplication, which the desktop entry's "Quit Quillmere" action runs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.10), libpulse0, libglib2.0-bin")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 6)
include(CPack)
