# Runs at install time (from cmake_install.cmake): writes the wrapper and the
# two service definitions with the paths of this installation.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(HALVO_AGENT "${prefix}/${HALVO_BINDIR}/halvo-client-backup")
set(HALVO_SERVICE_WRAPPER "${prefix}/${HALVO_LIBEXECDIR}/halvo-client-backup/halvo-client-backup-service")
set(root "$ENV{DESTDIR}${prefix}")

function(halvo_install_configured source destination)
  get_filename_component(name "${destination}" NAME)
  get_filename_component(folder "${root}/${destination}" DIRECTORY)
  configure_file("${HALVO_PACKAGING_SOURCE}/${source}" "${folder}/${name}" @ONLY)
  message(STATUS "Installing: ${folder}/${name}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

halvo_install_configured(halvo-client-backup-service.in
                         "${HALVO_LIBEXECDIR}/halvo-client-backup/halvo-client-backup-service")
file(CHMOD "${root}/${HALVO_LIBEXECDIR}/halvo-client-backup/halvo-client-backup-service"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
halvo_install_configured(systemd/halvo-client-backup.service.in "${HALVO_DATADIR}/systemd/user/halvo-client-backup.service")
halvo_install_configured(launchd/com.halvo.client-backup.plist.in
                         "${HALVO_DATADIR}/halvo-client-backup/launchd/com.halvo.client-backup.plist")
