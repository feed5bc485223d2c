# Run by `cmake --install`: the menu entry names the installed program by its full path, so it
# starts whether or not the prefix's bin folder is on the session's PATH. The prefix is only
# known here (`--prefix`), not when the build is configured.
set(program "${CMAKE_INSTALL_PREFIX}/bin/quorvane")
# A quoted Exec argument escapes these four with a backslash, and the key's value escapes the
# backslash once more; "%" starts a field code.
string(REPLACE "\\" "\\\\\\\\" exec "${program}")
string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QUORVANE_DESKTOP_EXEC "\"${exec}\"")
configure_file("${QUORVANE_DESKTOP_IN}" "${QUORVANE_DESKTOP_OUT}/quorvane.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${QUORVANE_DESKTOP_OUT}/quorvane.desktop")
