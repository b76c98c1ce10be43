# The packages (./x package). Windows: the signed NSIS installer ostrell-setup.exe, made with
# the build when makensis and osslsigncode are there. The real code-signing certificate is a
# release secret: OSTRELL_SIGN_PKCS12 (and its password file); without it a throwaway test
# certificate signs. Linux: CPack's DEB generator over the install rules below, the programs
# stripped, library dependencies from dpkg-shlibdeps.
if(WIN32)
  set(OSTRELL_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 code-signing certificate of a release (empty: a test certificate)")
  set(OSTRELL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of OSTRELL_SIGN_PKCS12")
  find_program(MAKENSIS_PROGRAM makensis)
  find_program(OSSLSIGNCODE_PROGRAM osslsigncode)
  if(MAKENSIS_PROGRAM AND OSSLSIGNCODE_PROGRAM)
    set(_setup ${CMAKE_BINARY_DIR}/ostrell-setup.exe)
    set(_programs $<TARGET_FILE:ostrell-cli>)
    foreach(_program ostrell ostrell-service)
      if(TARGET ${_program})
        list(APPEND _programs $<TARGET_FILE:${_program}>)
      endif()
    endforeach()
    add_custom_command(OUTPUT ${_setup}
      COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make_installer.sh ${_setup}
        ${CMAKE_STRIP} "--pkcs12=${OSTRELL_SIGN_PKCS12}" "--password-file=${OSTRELL_SIGN_PASSWORD_FILE}" ${_programs}
      DEPENDS ${_programs} ${PROJECT_SOURCE_DIR}/packaging/windows/ostrell.nsi
        ${PROJECT_SOURCE_DIR}/packaging/windows/make_installer.sh
      COMMENT "Building the signed installer ostrell-setup.exe")
    add_custom_target(ostrell-setup ALL DEPENDS ${_setup})
  else()
    message(STATUS "makensis or osslsigncode missing: no ostrell-setup.exe")
  endif()
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging/linux)

# Debian wants manual pages and the changelog compressed, reproducibly (gzip -9n).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_gz ${CMAKE_BINARY_DIR}/packaging/gz)
file(MAKE_DIRECTORY ${_gz})
set(_gz_outputs "")
macro(ostrell_gzip source name destination)
  add_custom_command(OUTPUT ${_gz}/${name}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${_gz}/${name}
    DEPENDS ${source})
  list(APPEND _gz_outputs ${_gz}/${name})
  install(FILES ${_gz}/${name} DESTINATION ${destination})
endmacro()
set(_doc share/doc/ostrell)

install(TARGETS ostrell-cli RUNTIME DESTINATION bin)
if(TARGET ostrell)
  install(TARGETS ostrell RUNTIME DESTINATION bin)
endif()
if(TARGET ostrell-service)
  install(TARGETS ostrell-service RUNTIME DESTINATION sbin)
  # The unit as ./x install-service uses it, with the package's own paths.
  file(READ ${_pkg}/ostrell.service _unit)
  string(REPLACE "/usr/local/sbin/" "/usr/sbin/" _unit "${_unit}")
  string(REPLACE "file:///usr/local/share/doc/ostrell/" "man:ostrell-service(8)" _unit "${_unit}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/ostrell.service "${_unit}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ostrell.service DESTINATION lib/systemd/system)
  ostrell_gzip(${_pkg}/man/ostrell-service.8 ostrell-service.8.gz share/man/man8)
endif()
install(FILES ${_pkg}/ostrell.desktop DESTINATION share/applications)
install(FILES ${_pkg}/icons/ostrell.svg DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES ${_pkg}/icons/ostrell-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
    RENAME ostrell.png)
endforeach()
ostrell_gzip(${_pkg}/man/ostrell-cli.1 ostrell-cli.1.gz share/man/man1)
if(TARGET ostrell)
  ostrell_gzip(${_pkg}/man/ostrell.1 ostrell.1.gz share/man/man1)
endif()
install(FILES ${_pkg}/debian/copyright DESTINATION ${_doc})
# The version has no Debian revision: a native package, whose changelog is changelog.gz.
ostrell_gzip(${_pkg}/debian/changelog changelog.gz ${_doc})
add_custom_target(ostrell-package-files ALL DEPENDS ${_gz_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrell")
set(CPACK_PACKAGE_CONTACT "Ostrell developers <dev@ostrell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for the ZR protocol")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ostrell connects to a VPN provider that speaks the ZR protocol: a full tunnel
 with kill switch through its system service, or a proxy mode without
 administrator rights, with support chat, diagnostics and signed updates.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrell.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, iproute2, init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg}/debian/postinst;${_pkg}/debian/prerm;${_pkg}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
