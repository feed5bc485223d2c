# Run by `cmake --install`: the menu entry names the installed program by its full path, so it
# starts whether or not the prefix's bin folder is on the session's PATH. The prefix is only
# known here (`--prefix`), not when the build is configured.
set(program "${CMAKE_INSTALL_PREFIX}/bin/quorvane")
# "%" starts a field code. A plain path stays unquoted, as the simplest readers of Exec expect;
# one with a blank or another reserved character is quoted: inside the quotes these four are
# escaped with a backslash, and the key's value escapes the backslash once more.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[^A-Za-z0-9/._+,=@%-]")
  string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
set(QUORVANE_DESKTOP_EXEC "${exec}")
configure_file("${QUORVANE_DESKTOP_IN}" "${QUORVANE_DESKTOP_OUT}/quorvane.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${QUORVANE_DESKTOP_OUT}/quorvane.desktop")
