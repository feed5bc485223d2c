# The target quorvane-package (`make package`): quorvane-<version>-linux-<arch>.run in the build
# folder, the installer stub of cmake/installer.sh with the stripped programs, the menu entry's
# template and the icons appended as one gzip'd tar.
include(${CMAKE_CURRENT_LIST_DIR}/InstallLayout.cmake)
set(QUORVANE_PACKAGE_FILE
    ${CMAKE_BINARY_DIR}/quorvane-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.run)
set(package_inputs
    ${CMAKE_CURRENT_LIST_DIR}/Package.cmake ${CMAKE_CURRENT_LIST_DIR}/InstallLayout.cmake
    ${CMAKE_CURRENT_LIST_DIR}/installer.sh ${CMAKE_SOURCE_DIR}/manifest/quorvane.desktop.in)
foreach(icon IN LISTS QUORVANE_INSTALLED_ICONS)
  string(REGEX REPLACE "^[^:]*:" "" file "${icon}")
  list(APPEND package_inputs ${CMAKE_SOURCE_DIR}/manifest/icons/${file})
endforeach()
add_custom_command(OUTPUT ${QUORVANE_PACKAGE_FILE}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:quorvane>
          -DDESKTOP_PROGRAM=$<TARGET_FILE:quorvane-desktop> -DSTRIP=${CMAKE_STRIP}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/package
          -DVERSION=${PROJECT_VERSION} -DARCH=${CMAKE_SYSTEM_PROCESSOR}
          -DOUTPUT=${QUORVANE_PACKAGE_FILE} -P ${CMAKE_CURRENT_LIST_DIR}/Package.cmake
  DEPENDS quorvane quorvane-desktop ${package_inputs}
  COMMENT "Packing ${QUORVANE_PACKAGE_FILE}"
  VERBATIM)
add_custom_target(quorvane-package DEPENDS ${QUORVANE_PACKAGE_FILE})
