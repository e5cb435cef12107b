# Installation layout and the Debian package. Included from the top-level CMakeLists.txt.
#
#   cmake --install build                   bin/, the systemd unit, the settings, the docs
#   cd build && cpack -G DEB                zorvan-broadcast_<version>_<arch>.deb
include(GNUInstallDirs)

set(ZV_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(ZV_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zorvan-broadcast)
set(ZV_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/zorvan-broadcast)
set(ZV_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zorvan-broadcast.service.in
               ${CMAKE_BINARY_DIR}/packaging/zorvan-broadcast.service @ONLY)

install(TARGETS zorvan-broadcast zorvan-broadcast-nox zorvan-broadcast-client
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorvan-broadcast.service DESTINATION ${ZV_UNIT_DIR})
set(ZV_SETTINGS_FILES
    ${CMAKE_CURRENT_LIST_DIR}/config/跨服广播配置.ini
    ${CMAKE_CURRENT_LIST_DIR}/config/跨服_IP白名单.txt
    ${CMAKE_CURRENT_LIST_DIR}/config/跨服_字符过滤.txt)
install(FILES ${ZV_SETTINGS_FILES} DESTINATION ${ZV_CONFIG_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${ZV_DOC_DIR})

# dpkg keeps the operator's settings across upgrades.
set(ZV_CONFFILES "")
foreach(f ${ZV_SETTINGS_FILES})
  get_filename_component(name ${f} NAME)
  string(APPEND ZV_CONFFILES "${ZV_CONFIG_DIR}/${name}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${ZV_CONFFILES}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvan-broadcast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvan relay maintainers <relay@zorvan.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zorvan cross-server broadcast relay")
set(CPACK_PACKAGE_DESCRIPTION
    "Game servers connect to the relay over TCP and send broadcasts; the relay logs each,\n"
    "filters banned words and sends it to every connected game server. Runs under systemd\n"
    "as zorvan-broadcast.service, with its settings in ${ZV_CONFIG_DIR}.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the postinst creates the service's user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
