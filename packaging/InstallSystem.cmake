# Run by `cmake --install` (and by CPack) for the server: the settings and the systemd unit,
# whose places and paths follow the prefix given at install time. Everything goes under the
# prefix, except that the prefix /usr (or /) puts the settings in /etc, as GNUInstallDirs does.
#
# Set by the caller: ZV_PACKAGING_SOURCE, ZV_PACKAGING_BINARY, ZV_BINDIR, ZV_DOCDIR, ZV_MANDIR
# (the last three relative to the prefix).
string(REGEX REPLACE "/+$" "" zv_prefix "${CMAKE_INSTALL_PREFIX}")
if(zv_prefix STREQUAL "" OR zv_prefix STREQUAL "/usr")
  set(zv_root "")
else()
  set(zv_root "${zv_prefix}")
endif()
set(ZV_CONFIG_DIR "${zv_root}/etc/zorvan-broadcast")
set(ZV_UNIT_DIR "${zv_prefix}/lib/systemd/system")
set(ZV_BIN_DIR "${zv_prefix}/${ZV_BINDIR}")
set(ZV_DOC_DIR "${zv_prefix}/${ZV_DOCDIR}")

# Made afresh for each install, as the prefix may differ from the last one; under a name of its
# own, as two installs (cpack and a plain one) may run at once.
string(RANDOM LENGTH 12 zv_token)
set(zv_unit "${ZV_PACKAGING_BINARY}/unit-${zv_token}/zorvan-broadcast.service")
configure_file("${ZV_PACKAGING_SOURCE}/zorvan-broadcast.service.in" "${zv_unit}" @ONLY)
file(INSTALL "${zv_unit}" DESTINATION "${ZV_UNIT_DIR}")
file(REMOVE_RECURSE "${ZV_PACKAGING_BINARY}/unit-${zv_token}")
# 0644 in the package: the defaults hold no secret, and the postinst makes them 0640 for the
# service's group before anyone can edit them (dpkg-statoverride, so upgrades keep it).
file(GLOB zv_settings "${ZV_PACKAGING_SOURCE}/config/*")
file(INSTALL ${zv_settings} DESTINATION "${ZV_CONFIG_DIR}")
