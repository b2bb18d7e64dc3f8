# The Debian package, made by "cpack -G DEB" in the build folder: the service and the practice
# registration tool under /opt/vx-msg-service (the service's default log folder and configuration
# sit beside its executable, so it keeps a folder of its own), a link on the PATH, the systemd
# unit, the man page, the operator documentation, the database schemas, the alert rules for
# Prometheus and a sample configuration that the maintainer scripts copy to /etc/vx-msg-service/
# when none is there.

set(VX_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS VX_Msg_Service vx-register-practice RUNTIME DESTINATION opt/vx-msg-service
        COMPONENT service)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK /opt/vx-msg-service/VX_Msg_Service ${CMAKE_BINARY_DIR}/packaging/VX_Msg_Service
     SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/VX_Msg_Service DESTINATION usr/bin COMPONENT service)
install(FILES ${VX_PACKAGE_DIR}/systemd/VXMsgService.service
              "${VX_PACKAGE_DIR}/systemd/VX_Msg_Service@.service" DESTINATION lib/systemd/system
        COMPONENT service)
install(FILES ${VX_PACKAGE_DIR}/man/VX_Msg_Service.8 DESTINATION usr/share/man/man8
        COMPONENT service)
install(FILES ${VX_PACKAGE_DIR}/vxsetup.ini.sample DESTINATION usr/share/vx-msg-service
        COMPONENT service)
install(FILES ${VX_PACKAGE_DIR}/prometheus/vx-msg-service.rules.yml
        DESTINATION usr/share/vx-msg-service/prometheus COMPONENT service)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/db/ DESTINATION usr/share/vx-msg-service/db
        COMPONENT service FILES_MATCHING PATTERN "*.sql" PATTERN "*.md")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION usr/share/doc/vx-msg-service
        COMPONENT service FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_NAME vx-msg-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VX Message Service team <vx-msg-service@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Sends practices' queued patient messages and follows their delivery")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The embedded Firebird engine (local database files) and the account tools of the scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "firebird3.0-server-core, passwd, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VX_PACKAGE_DIR}/debian/postinst ${VX_PACKAGE_DIR}/debian/prerm
    ${VX_PACKAGE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
