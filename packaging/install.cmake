# Run by `cmake --install` (and by cpack) after the product's files are in place. Installs the
# systemd unit made for the installation prefix, then sets up the machine with packaging/postinst,
# but only when installing as root straight onto the machine: with DESTDIR (a staging tree, a
# package) or as another user, only files are installed.
#
# Set before this runs (packaging/CMakeLists.txt): VANTORQ_UNIT_TEMPLATE,
# VANTORQ_POSTINST_TEMPLATE, VANTORQ_PACKAGING_WORK_DIR, VANTORQ_CODESIGN_ANCHORS,
# VANTORQ_INSTALL_SBINDIR, VANTORQ_INSTALL_DATADIR, VANTORQ_INSTALL_DOCDIR.

# The files made here depend on the prefix; installs to different places do not share them.
string(SHA1 work_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work_dir ${VANTORQ_PACKAGING_WORK_DIR}/${work_key})

function(vantorq_installed_path variable relative)
  cmake_path(ABSOLUTE_PATH relative BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE absolute)
  set(${variable} "${absolute}" PARENT_SCOPE)
endfunction()

vantorq_installed_path(VANTORQ_SBIN_DIR "${VANTORQ_INSTALL_SBINDIR}")
vantorq_installed_path(VANTORQ_DOC_DIR "${VANTORQ_INSTALL_DOCDIR}")
configure_file(${VANTORQ_UNIT_TEMPLATE} ${work_dir}/vantorq-platformd.service @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES ${work_dir}/vantorq-platformd.service)

execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Machine set-up skipped (DESTDIR is set): only files were installed")
elseif(NOT user_id STREQUAL "0")
  message(STATUS "Machine set-up skipped (not root): only files were installed; "
                 "run `sudo cmake --install` or see README (Install)")
else()
  vantorq_installed_path(shipped_dir "${VANTORQ_INSTALL_DATADIR}/vantorq/codesign")
  set(VANTORQ_SHIPPED_ANCHORS ${shipped_dir}/anchors.pem)
  configure_file(${VANTORQ_POSTINST_TEMPLATE} ${work_dir}/postinst @ONLY)
  message(STATUS "Setting up the machine (packaging/postinst)")
  execute_process(COMMAND sh ${work_dir}/postinst configure RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "packaging/postinst failed (${result})")
  endif()
endif()
