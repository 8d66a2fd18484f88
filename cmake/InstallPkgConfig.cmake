# SPDX-License-Identifier: MIT
# Writes clipstore.pc under the install prefix in effect (run by
# `cmake --install`). Expects CLIPSTORE_PC_TEMPLATE, CLIPSTORE_VERSION,
# CLIPSTORE_LIBDIR and CLIPSTORE_INCLUDEDIR.
function(clipstore_full_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(CLIPSTORE_PREFIX "${CMAKE_INSTALL_PREFIX}")
clipstore_full_path("${CLIPSTORE_LIBDIR}" CLIPSTORE_FULL_LIBDIR)
clipstore_full_path("${CLIPSTORE_INCLUDEDIR}" CLIPSTORE_FULL_INCLUDEDIR)
set(pc_file "$ENV{DESTDIR}${CLIPSTORE_FULL_LIBDIR}/pkgconfig/clipstore.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${CLIPSTORE_PC_TEMPLATE}" "${pc_file}" @ONLY)
# The manifest names files as CMake's own rules do: without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES
  "${CLIPSTORE_FULL_LIBDIR}/pkgconfig/clipstore.pc")
