# Installing Farview and packing it as a Debian package.
#
#   cmake --install build            the programs, page images, chart font,
#                                    fv.cfg, the unit and the docs
#   make package                     farview_<version>_amd64.deb from a
#                                    Release build (see the Makefile)
#
# With the prefix /usr the folders are those of the installed layout: the
# app folder /usr/share/farview (fv.cfg and ARIAL.TTF in it are links to
# /etc/farview/fv.cfg and to Liberation Sans, which fonts-liberation brings), the data folder
# /var/lib/farview, the unit in /lib/systemd/system. The programs
# themselves go to libexec/farview; the commands in bin/ are small scripts
# that hand them both folders (unless the environment names others) and run
# them, so the service and the administrator's commands read the same
# fv.cfg. The programs keep their own fixed defaults without the variables.
include(GNUInstallDirs)

set(FARVIEW_APP_FOLDER ${CMAKE_INSTALL_FULL_DATADIR}/farview)
set(FARVIEW_DATA_FOLDER ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/farview)
set(FARVIEW_CONFIG_FOLDER ${CMAKE_INSTALL_FULL_SYSCONFDIR}/farview)
set(FARVIEW_DOC_FOLDER ${CMAKE_INSTALL_FULL_DATADIR}/doc/farview)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(FARVIEW_UNIT_FOLDER /lib/systemd/system)
else()
  set(FARVIEW_UNIT_FOLDER ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

set(FARVIEW_LIBEXEC_FOLDER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/farview)
install(TARGETS farview farview-client RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/farview)
foreach(NAME farview farview-client)
  set(LIBEXEC_FOLDER ${FARVIEW_LIBEXEC_FOLDER})
  set(APP_FOLDER ${FARVIEW_APP_FOLDER})
  set(DATA_FOLDER ${FARVIEW_DATA_FOLDER})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/command.in ${CMAKE_BINARY_DIR}/commands/${NAME} @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/commands/${NAME} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/fv1.png ${PROJECT_SOURCE_DIR}/app/title.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/farview PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The Prometheus rules across vantage points, their unit tests and the
# example Prometheus and Alertmanager configurations.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/farview.rules.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/farview.rules.test.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/alertmanager.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/prometheus.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/farview/prometheus
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Readable by root and the farview group only once the package is
# configured (postinst): it may hold a password hash and credentials.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/fv.cfg DESTINATION ${FARVIEW_CONFIG_FOLDER}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The two links of the app folder, made in the staging root too.
install(CODE "
  set(app \"\$ENV{DESTDIR}${FARVIEW_APP_FOLDER}\")
  file(MAKE_DIRECTORY \"\${app}\")
  file(CREATE_LINK \"../fonts/truetype/liberation/LiberationSans-Regular.ttf\" \"\${app}/ARIAL.TTF\" SYMBOLIC)
  file(CREATE_LINK \"${FARVIEW_CONFIG_FOLDER}/fv.cfg\" \"\${app}/fv.cfg\" SYMBOLIC)
")
install(DIRECTORY DESTINATION ${FARVIEW_DATA_FOLDER}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(DOC_FOLDER ${FARVIEW_DOC_FOLDER})
set(LIBEXEC_FOLDER ${FARVIEW_LIBEXEC_FOLDER})
set(APP_FOLDER ${FARVIEW_APP_FOLDER})
set(DATA_FOLDER ${FARVIEW_DATA_FOLDER})
configure_file(${PROJECT_SOURCE_DIR}/packaging/farview.service.in ${CMAKE_BINARY_DIR}/farview.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/farview.service DESTINATION ${FARVIEW_UNIT_FOLDER}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants the changelog of a native package compressed, reproducibly.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
                   COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(farview_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/farview
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual pages, compressed as Debian wants them.
foreach(page farview.8 farview-client.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${page}.gz
                     COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/${page} > ${CMAKE_BINARY_DIR}/${page}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${page})
  add_custom_target(farview_man_${page} ALL DEPENDS ${CMAKE_BINARY_DIR}/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME farview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Farview developers <farview@farview.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "uptime monitor for web servers with fault diagnosis")
set(CPACK_PACKAGE_DESCRIPTION "Farview polls a list of web servers every two minutes with a TCP
connection and, when a poll fails, works out why: the name does not
resolve, the Internet cannot be reached, a router on the path has gone
silent, or the server itself is down. It keeps the whole history, serves
its own web interface with reports and charts, sends alerts (webhook,
mail, command) and exposes Prometheus metrics.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-liberation, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
