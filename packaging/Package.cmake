# Installation layout and the two Debian packages. Included from the top-level CMakeLists.txt.
#
#   cmake --install build [--prefix P]      everything, under P only (see InstallSystem.cmake)
#   cmake --install build --component server   the server's part alone (window: the window's)
#   cd build && cpack                       zorvan-broadcast-nox_<version>_<arch>.deb, the server,
#                                           and zorvan-broadcast_<version>_<arch>.deb, the window
#
# Two packages so that a server box gets nothing of a desktop: the server package holds the
# -nox executable, the command-line peer, the unit and the settings; the window package the
# window build, its desktop entry and icon. The window package does not depend on the server
# one, which would start a relay on port 10086 on the desktop the window wants it on.
include(GNUInstallDirs)

# The Debian revision: the relay's own version stays what --version and the log say.
set(ZV_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(ZV_DEB_VERSION ${PROJECT_VERSION}-${ZV_DEB_REVISION})
set(ZV_SERVER_PACKAGE zorvan-broadcast-nox)
set(ZV_WINDOW_PACKAGE zorvan-broadcast)
set(ZV_PACKAGING_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(ZV_PACKAGING_BINARY ${CMAKE_BINARY_DIR}/packaging)

# --- Files made at build time: man pages and changelog gzipped as Debian wants them (-n: no
# name or time stamp inside, so a rebuild gives the same bytes).
configure_file(${ZV_PACKAGING_SOURCE}/changelog.Debian.in ${ZV_PACKAGING_BINARY}/changelog.Debian
               @ONLY)
set(ZV_GZIPPED "")
function(zv_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
  set(ZV_GZIPPED ${ZV_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
zv_gzip(${ZV_PACKAGING_BINARY}/changelog.Debian ${ZV_PACKAGING_BINARY}/changelog.Debian.gz)
foreach(page zorvan-broadcast-nox.8 zorvan-broadcast.1 zorvan-broadcast-client.1)
  zv_gzip(${ZV_PACKAGING_SOURCE}/man/${page} ${ZV_PACKAGING_BINARY}/man/${page}.gz)
endforeach()
file(MAKE_DIRECTORY ${ZV_PACKAGING_BINARY}/man)
add_custom_target(zv_package_files ALL DEPENDS ${ZV_GZIPPED})

# --- The server: zorvan-broadcast-nox.
install(TARGETS zorvan-broadcast-nox zorvan-broadcast-client
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${ZV_PACKAGING_BINARY}/man/zorvan-broadcast-nox.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${ZV_PACKAGING_BINARY}/man/zorvan-broadcast-client.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${ZV_PACKAGING_SOURCE}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${ZV_SERVER_PACKAGE}
        COMPONENT server)
# The settings and the unit: their places and the unit's paths follow the prefix given at
# install time, so they are worked out then.
install(CODE "set(ZV_PACKAGING_SOURCE \"${ZV_PACKAGING_SOURCE}\")
  set(ZV_PACKAGING_BINARY \"${ZV_PACKAGING_BINARY}\")
  set(ZV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ZV_DOCDIR \"${CMAKE_INSTALL_DATADIR}/doc/${ZV_SERVER_PACKAGE}\")
  set(ZV_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  include(\"${ZV_PACKAGING_SOURCE}/InstallSystem.cmake\")"
        COMPONENT server)

# --- The window: zorvan-broadcast.
install(TARGETS zorvan-broadcast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
install(FILES ${ZV_PACKAGING_BINARY}/man/zorvan-broadcast.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
install(FILES ${ZV_PACKAGING_SOURCE}/zorvan-broadcast.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
install(FILES ${ZV_PACKAGING_SOURCE}/zorvan-broadcast.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)

# --- Both: the documentation, with the README's links kept (docs/ beside it), the copyright
# and the changelog.
file(GLOB ZV_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png
     ${CMAKE_SOURCE_DIR}/docs/*.yml)
set(ZV_COMPONENTS server window)
set(ZV_PACKAGES ${ZV_SERVER_PACKAGE} ${ZV_WINDOW_PACKAGE})
foreach(component package IN ZIP_LISTS ZV_COMPONENTS ZV_PACKAGES)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ZV_PACKAGING_SOURCE}/copyright
                ${ZV_PACKAGING_BINARY}/changelog.Debian.gz
          DESTINATION ${docdir} COMPONENT ${component})
  install(FILES ${ZV_DOCS} DESTINATION ${docdir}/docs COMPONENT ${component})
endforeach()

# dpkg keeps the operator's settings across upgrades. The package is built for /usr, so the
# settings are in /etc.
set(ZV_CONFFILES "")
file(GLOB ZV_SETTINGS_FILES ${ZV_PACKAGING_SOURCE}/config/*)
foreach(f ${ZV_SETTINGS_FILES})
  get_filename_component(name ${f} NAME)
  string(APPEND ZV_CONFFILES "/etc/zorvan-broadcast/${name}\n")
endforeach()
file(WRITE ${ZV_PACKAGING_BINARY}/conffiles "${ZV_CONFFILES}")

# --- The packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server window)
set(CPACK_PACKAGE_NAME zorvan-broadcast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZV_DEB_REVISION})
set(CPACK_PACKAGE_CONTACT "Zorvan relay maintainers <relay@zorvan.example.com>")
set(CPACK_DEBIAN_PACKAGE_SOURCE zorvan-broadcast)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed as root would install it, with /usr as the prefix, so that the install script sees
# the prefix /usr and puts the settings in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${ZV_SERVER_PACKAGE})
set(CPACK_DEBIAN_SERVER_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "cross-server broadcast relay for game servers (server)
Game servers connect to the relay over TCP and send broadcasts, notices
for their players. The relay logs each one, replaces banned words and
sends it to every connected game server. Several relays can be joined
through NATS.

This package holds the relay without a window, run by systemd as
zorvan-broadcast.service with its settings in /etc/zorvan-broadcast, and
zorvan-broadcast-client, a command-line game server for tests.")
# adduser: the postinst creates the service's user.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
# The single package of 0.0.0.1 held what is now the server's.
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES "zorvan-broadcast (<< 0.0.0.1-1~)")
set(CPACK_DEBIAN_SERVER_PACKAGE_BREAKS "zorvan-broadcast (<< 0.0.0.1-1~)")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${ZV_PACKAGING_SOURCE}/postinst ${ZV_PACKAGING_SOURCE}/prerm ${ZV_PACKAGING_SOURCE}/postrm
    ${ZV_PACKAGING_BINARY}/conffiles)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${ZV_WINDOW_PACKAGE})
set(CPACK_DEBIAN_WINDOW_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "cross-server broadcast relay for game servers (window)
Game servers connect to the relay over TCP and send broadcasts, notices
for their players. The relay logs each one, replaces banned words and
sends it to every connected game server.

This package holds the relay with its window: the log, the settings
dialog and a tray icon, for a desktop. For a server, install
zorvan-broadcast-nox.")
# The window's texts are Chinese.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-wqy-zenhei | fonts-arphic-uming")

include(CPack)
