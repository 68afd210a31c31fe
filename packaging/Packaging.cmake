# The Debian package (scripts/package): cpack builds quorvane_<version>_amd64.deb from the install
# rules, so the package holds exactly what `cmake --install` installs.
include(GNUInstallDirs)

# Documentation as Debian places it: compressed, in /usr/share/doc/<package>.
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quorvane)
set(PACKAGE_DOCS)
foreach(doc IN ITEMS ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/changelog)
  get_filename_component(name ${doc} NAME)
  set(output ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${doc} ${output}
    DEPENDS ${doc}
    VERBATIM)
  list(APPEND PACKAGE_DOCS ${output})
endforeach()
add_custom_target(package-docs ALL DEPENDS ${PACKAGE_DOCS})
install(FILES ${PACKAGE_DOCS} ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${PACKAGE_DOC_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME quorvane)

# GCC's version stamps (.comment, from every object and the C runtime's) are of no use in the
# package; Debian's own packages leave them out too.
install(CODE "
  foreach(program quorvane quorvane-server)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

# What software centres show (AppStream). The component id is permanent once released. The
# screenshots are the user guide's (docs/); AppStream takes them by URL only, so they are published
# beside each release under QUORVANE_HOMEPAGE.
set(QUORVANE_APPSTREAM_ID com.quorvane.agent)
set(QUORVANE_HOMEPAGE "https://quorvane.invalid" CACHE STRING
  "Home page of the project, under which each release publishes its screenshots")
set(QUORVANE_SCREENSHOT_URL "${QUORVANE_HOMEPAGE}/releases/${PROJECT_VERSION}/screenshots")
# The release date is the changelog's newest entry's, as AppStream wants it (YYYY-MM-DD).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog trailers REGEX "^ -- ")
list(GET trailers 0 newest)
string(REGEX MATCH ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) " date_parts "${newest}")
if(NOT date_parts)
  message(FATAL_ERROR "packaging/changelog: no date in its newest entry: ${newest}")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
string(LENGTH "${CMAKE_MATCH_1}" day_length)
set(day ${CMAKE_MATCH_1})
if(day_length EQUAL 1)
  set(day 0${day})
endif()
if(month LESS 10)
  set(month 0${month})
endif()
set(QUORVANE_RELEASE_DATE ${CMAKE_MATCH_3}-${month}-${day})
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvane.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${QUORVANE_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QUORVANE_APPSTREAM_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(QUORVANE_PACKAGE_MAINTAINER "Quorvane developers <packages@quorvane.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web applications reach local smart cards through a background agent")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvane is a background agent that lets web applications reach the smart\n"
  "cards (PKCS#11 tokens) of this computer. A web page opens a quorvane:// link\n"
  "naming a WebSocket server; the agent connects out to it and answers its\n"
  "card-management commands: readers, cards, keys and certificates, PIN and PUK\n"
  "changes, key generation and certificate storage. A second protocol signs\n"
  "hashes after the user has typed the card's PIN into the agent's dialog.\n"
  "\n"
  "quorvane --write-config writes a first configuration from the PKCS#11\n"
  "modules that p11-kit knows. The package also holds quorvane-server, the\n"
  "reference server of the protocol.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the binaries link (dpkg-shlibdeps), and what Qt loads at run time,
# which dpkg-shlibdeps cannot see: libqt6svg6 holds the image and icon plugins that draw the
# SVG tray icon, window icons and About image (without them the tray icon is invisible).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6 (>= ${Qt6_VERSION})")
# opensc-pkcs11: the module most smart-card users need. desktop-file-utils: its trigger on
# /usr/share/applications rebuilds the desktop database, which makes the quorvane:// handler known.
# qt6-wayland: Qt's platform plugin for Wayland sessions (libqt6gui6 brings only X11's, which
# there runs through Xwayland). ca-certificates: the authorities Qt's TLS checks wss:// servers
# against; libssl3 does not bring them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opensc-pkcs11, desktop-file-utils, qt6-wayland, ca-certificates")
include(CPack)
