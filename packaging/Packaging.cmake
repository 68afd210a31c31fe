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
# Depends: from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# opensc-pkcs11: the module most smart-card users need. desktop-file-utils: its trigger on
# /usr/share/applications rebuilds the desktop database, which makes the quorvane:// handler known.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opensc-pkcs11, desktop-file-utils")
include(CPack)
