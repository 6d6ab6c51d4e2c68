# What `cmake --install` puts in place besides the guardian (the man pages, compressed as
# Debian wants them, and the package's documents) and the Debian package built from it with
# `cpack -G DEB`: tolva-vault-guardian_<version>_<arch>.deb, the guardian in /usr/libexec.

find_program(TOLVA_GZIP gzip REQUIRED)

set(TOLVA_PACKAGE_NAME tolva-vault-guardian)
set(TOLVA_PACKAGE_MAINTAINER "Tolva maintainers <maintainers@users.noreply.c-seed-e7123216.example>")
# The date of the release the changelog entry describes (RFC 2822), fixed so that builds repeat.
set(TOLVA_PACKAGE_DATE "Fri, 18 Dec 2026 12:00:00 +0000")

# gzip -9n: best compression and no name or time stamp inside, so the bytes depend on the page
# alone.
function(tolva_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${TOLVA_GZIP} ${source} ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()

set(tolva_compressed)
foreach(page tolva_vault_guardian.8 runtime.json.5 cluster-state.json.5)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  tolva_gzip(${PROJECT_SOURCE_DIR}/doc/${page} ${output})
  list(APPEND tolva_compressed ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(tolva_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOLVA_PACKAGE_NAME})
# The package is its own upstream (a native package, version without a Debian revision), so its
# changelog is changelog.gz.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
tolva_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
list(APPEND tolva_compressed ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(tolva_compressed_docs ALL DEPENDS ${tolva_compressed})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${tolva_docdir})

# What dh_strip does to an executable besides stripping it: the compilers' and linker's version
# strings (.comment, one from every object linked in, the C++ runtime's too) and the old-style
# .note section are of no use in an installed program. A stripped install (`cmake --install
# --strip`, and cpack, which strips) drops them after the plain strip of the install rule.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/$<TARGET_FILE_NAME:tolva_vault_guardian>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Dates inside the package (ar members, tar entries) come from SOURCE_DATE_EPOCH: when it is not
# set, cpack sets it to the time of the last commit (CPackProjectConfig.cmake, read by cpack at
# packaging time, so the package of a new commit has that commit's date without reconfiguring).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_TOLVA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PACKAGE_NAME ${TOLVA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Tolva")
set(CPACK_PACKAGE_CONTACT "${TOLVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "retires a Tolva vault whose owner has died")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME ${TOLVA_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Refused signals are escalated through sudo when the guardian's standard input is a terminal.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS sudo)
# The summary is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines and turns the
# empty one into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Tolva application runs a local vault: QEMU virtual machines, each with an
swtpm and a network helper, plus a standalone core. It starts this guardian
with its runtime directory and nonce. When the application dies, the guardian
stops every process of the vault, clears their process ids from the cluster
state document and deletes the dead instance's runtime record.

The guardian is started by the application, not by people, and lives in
/usr/libexec.")
include(CPack)
