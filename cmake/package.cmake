# The installed files and the Debian package (CPack's DEB generator).
#
#   -DVELMORA_MAINTAINER="Name <address>"   the package's Maintainer, and the changelog's
#
# Checked by tests/package (lintian, systemd-analyze security, the binary's hardening) and,
# installed and purged on a clean Debian 12, by scripts/package-check.
include(GNUInstallDirs)

set(VELMORA_MAINTAINER "velmora maintainers <maintainers@velmora.example.org>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(VELMORA_DEBIAN ${CMAKE_SOURCE_DIR}/deploy/debian)
set(VELMORA_PKG ${CMAKE_BINARY_DIR}/package)
set(VELMORA_DOC share/doc/velmora)
file(MAKE_DIRECTORY ${VELMORA_PKG})

install(TARGETS velmora RUNTIME DESTINATION bin)

# The unit: velmora.service, with VELMORA.service as its alias (the name the service
# command and older scripts use).
install(FILES ${VELMORA_DEBIAN}/velmora.service DESTINATION /lib/systemd/system)

install(FILES deploy/config.example.yaml deploy/push.example.json DESTINATION /etc/velmora
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES resources/en_US.json resources/zh_CN.json DESTINATION share/velmora/i18n)
file(WRITE ${VELMORA_PKG}/conffiles "/etc/velmora/config.example.yaml\n/etc/velmora/push.example.json\n")
# /var/log/velmora is made by the postinst (root:adm 2750, or as dpkg-statoverride says),
# so that an upgrade never resets the mode the operator chose.

# --- documentation ---------------------------------------------------------------------
# Compressed without a name or time stamp, so that the same sources give the same package.
function(velmora_gzip in out)
  execute_process(COMMAND gzip -9nc ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${in} failed")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
endfunction()

configure_file(${VELMORA_DEBIAN}/changelog.in ${VELMORA_PKG}/changelog @ONLY)
velmora_gzip(${VELMORA_PKG}/changelog ${VELMORA_PKG}/changelog.gz)
configure_file(${VELMORA_DEBIAN}/copyright ${VELMORA_PKG}/copyright @ONLY)
velmora_gzip(${VELMORA_DEBIAN}/velmora.1 ${VELMORA_PKG}/velmora.1.gz)

# The operator's part of the README: configuration, installation, the package, exit
# statuses, health; not how to build, test or cross-compile.
file(STRINGS ${CMAKE_SOURCE_DIR}/README.md _readme_lines)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
set(_keep "## Configuration" "## Installing on an appliance" "## The Debian package")
set(_drop_sub "### ARM packages (arm64, armhf)" "### `VELMORA_ROOT`")
set(_operator "# velmora: the operator's guide\n\nThe sections of velmora's README that concern running it.\n")
string(APPEND _operator "With it here: `examples/corvana.conf` (every setting of `/etc/asterisk/corvana.conf`),\n")
string(APPEND _operator "`database.md` (what the database needs), `examples/pbx-tables.sql` (the columns velmora uses).\n")
set(_on FALSE)
set(_sub_off FALSE)
set(_in_fence FALSE)
foreach(line IN LISTS _readme_lines)
  if(line MATCHES "^```")
    if(_in_fence)
      set(_in_fence FALSE)
    else()
      set(_in_fence TRUE)
    endif()
  elseif(NOT _in_fence AND line MATCHES "^## ")
    list(FIND _keep "${line}" _i)
    if(_i GREATER -1)
      set(_on TRUE)
    else()
      set(_on FALSE)
    endif()
  elseif(NOT _in_fence AND line MATCHES "^### ")
    list(FIND _drop_sub "${line}" _i)
    if(_i GREATER -1)
      set(_sub_off TRUE)
    else()
      set(_sub_off FALSE)
    endif()
  endif()
  if(NOT _in_fence AND line MATCHES "^## ")
    set(_sub_off FALSE)
  endif()
  if(_on AND NOT _sub_off)
    string(APPEND _operator "${line}\n")
  endif()
endforeach()
file(WRITE ${VELMORA_PKG}/README.md "${_operator}")

install(FILES ${VELMORA_PKG}/copyright ${VELMORA_PKG}/changelog.gz ${VELMORA_PKG}/README.md
              deploy/database.md
        DESTINATION ${VELMORA_DOC})
install(FILES deploy/corvana.conf.example DESTINATION ${VELMORA_DOC}/examples RENAME corvana.conf)
install(FILES deploy/dev-schema.sql DESTINATION ${VELMORA_DOC}/examples RENAME pbx-tables.sql)
install(FILES ${VELMORA_PKG}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VELMORA_DEBIAN}/lintian-overrides DESTINATION share/lintian/overrides RENAME velmora)

# --- the package ------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "integration server of an Asterisk PBX for hotels and CRMs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
velmora runs beside Asterisk, the PBX's MariaDB database and Redis on an
IP-PBX appliance and links the PBX to the systems around it:

 * a hotel property-management system (PMS) checks guests in and out,
   moves rooms and sets class of service, do-not-disturb, the
   message-waiting lamp and wake-up calls over an HTTP API, and polls
   call records, charges and room status;
 * calls seen on the Asterisk Manager Interface become vtiger call
   records or Zoho PhoneBridge notifications;
 * the extensions' live state goes to Redis and over Socket.IO, and a
   front-desk panel page shows rooms, lines and calls.

The service runs confined under systemd as velmora.service.]=])
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack asks dpkg for the architecture, which is the build machine's; a cross build names
# its target's (the toolchain file sets VELMORA_DEB_ARCH).
if(VELMORA_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELMORA_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries with the versions this build needs, as dpkg-shlibdeps reads them from the
# libraries' symbols files. A cross build's libraries are no packages of this machine: its
# dpkg-shlibdeps runs on the sysroot's packages (scripts/cross) and hands the result in as
# VELMORA_SHLIBS_DEPENDS. The maintainer scripts need openssl (the certificate) and
# deb-systemd-helper.
set(VELMORA_SHLIBS_DEPENDS "" CACHE STRING
    "Depends on the run-time libraries, as dpkg-shlibdeps gives them (instead of running it at packaging)")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl, init-system-helpers (>= 1.52)")
if(VELMORA_SHLIBS_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${VELMORA_SHLIBS_DEPENDS}")
elseif(CMAKE_CROSSCOMPILING)
  message(WARNING "a cross build's package needs VELMORA_SHLIBS_DEPENDS (scripts/cross sets it): "
                  "the package's dependencies name the libraries without versions")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", libc6, libstdc++6, libgcc-s1, libboost-program-options1.81.0, libboost-url1.81.0, libyaml-cpp0.7, "
         "libmariadb3, libhiredis0.14, libssl3, zlib1g, libfmt9, libinih1, libsystemd0")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VELMORA_DEBIAN}/postinst ${VELMORA_DEBIAN}/prerm ${VELMORA_DEBIAN}/postrm ${VELMORA_PKG}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
