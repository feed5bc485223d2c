# Run by the target quorvane-package: lays out what `make install` puts under its prefix (the
# programs stripped as `cmake --install --strip` strips them, the icons; the menu entry as its
# template, since its Exec names the prefix, known only when the installer runs), packs it, and
# writes the installer stub with the payload's length and checksum, then the payload.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/InstallLayout.cmake)
set(root "${WORK}/root")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")

foreach(program quorvane:${PROGRAM} quorvane-desktop:${DESKTOP_PROGRAM})
  string(REGEX REPLACE ":.*" "" name "${program}")
  string(REGEX REPLACE "^[^:]*:" "" file "${program}")
  file(COPY_FILE "${file}" "${root}/bin/${name}")
  execute_process(COMMAND "${STRIP}" "${root}/bin/${name}" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "${STRIP} failed on ${name}: ${stripped}")
  endif()
endforeach()
file(COPY_FILE "${SOURCE_DIR}/manifest/quorvane.desktop.in"
     "${root}/share/applications/quorvane.desktop.in")
set(sizes "")
foreach(icon IN LISTS QUORVANE_INSTALLED_ICONS)
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 file)
  file(MAKE_DIRECTORY "${root}/share/icons/hicolor/${size}/apps")
  file(COPY_FILE "${SOURCE_DIR}/manifest/icons/${file}"
       "${root}/share/icons/hicolor/${size}/apps/quorvane.png")
  string(APPEND sizes " ${size}")
endforeach()
string(STRIP "${sizes}" sizes)

# Names and times fixed, so that the same build packs the same bytes.
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT entries)
set(payload "${WORK}/payload.tar.gz")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar czf "${payload}" --format=gnutar "--mtime=1970-01-01 00:00:00 UTC"
          ${entries}
  WORKING_DIRECTORY "${root}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "packing the payload failed: ${packed}")
endif()
file(SIZE "${payload}" payload_size)
file(SHA256 "${payload}" payload_sha256)

file(READ "${CMAKE_CURRENT_LIST_DIR}/installer.sh" stub)
string(REPLACE "@VERSION@" "${VERSION}" stub "${stub}")
string(REPLACE "@ARCH@" "${ARCH}" stub "${stub}")
string(REPLACE "@ICON_SIZES@" "${sizes}" stub "${stub}")
string(REPLACE "@PAYLOAD_SIZE@" "${payload_size}" stub "${stub}")
string(REPLACE "@PAYLOAD_SHA256@" "${payload_sha256}" stub "${stub}")
file(WRITE "${WORK}/stub.sh" "${stub}")

# Written beside the output and renamed over it: a stopped build never leaves half a package.
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${WORK}/stub.sh" "${payload}"
                OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "writing ${OUTPUT} failed: ${joined}")
endif()
file(CHMOD "${OUTPUT}.part" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
