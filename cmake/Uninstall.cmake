# `make uninstall`: removes what `make install` puts under PREFIX (the same PREFIX), nothing
# else; the folders stay, other programs share them.
include(${CMAKE_CURRENT_LIST_DIR}/InstallLayout.cmake)
set(installed "${PREFIX}/bin/quorvane" "${PREFIX}/bin/quorvane-desktop"
              "${PREFIX}/share/applications/quorvane.desktop")
foreach(icon IN LISTS QUORVANE_INSTALLED_ICONS)
  string(REGEX REPLACE ":.*" "" size "${icon}")
  list(APPEND installed "${PREFIX}/share/icons/hicolor/${size}/apps/quorvane.png")
endforeach()
foreach(path IN LISTS installed)
  if(IS_SYMLINK "$ENV{DESTDIR}${path}" OR EXISTS "$ENV{DESTDIR}${path}")
    message(STATUS "Removing $ENV{DESTDIR}${path}")
    file(REMOVE "$ENV{DESTDIR}${path}")
  endif()
endforeach()
