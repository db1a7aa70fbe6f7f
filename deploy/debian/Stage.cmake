# Run by CPack on the staged install, before it is packed: what Debian expects of a package beyond
# what `cmake --install` writes for any prefix.
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(share "${usr}/share/quorel-resizer")
set(private "${usr}/${CPACK_QUOREL_LIBDIR}")
if(NOT IS_DIRECTORY "${share}/bin" OR NOT IS_DIRECTORY "${private}")
  message(FATAL_ERROR "nothing staged at ${usr}")
endif()

# The package manager replaces this copy, never the copy itself: no self-installer, no update key,
# and a marker the running copy reads.
file(REMOVE "${share}/bin/quorel-resizer-install" "${share}/update-key.pub")
file(WRITE "${share}/package-manager" "dpkg\n")

# Machine code belongs under /usr/lib; the upscaler is still found where every copy has it.
if(EXISTS "${share}/bin/upscayl-bin")
  file(RENAME "${share}/bin/upscayl-bin" "${private}/upscayl-bin")
  execute_process(COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
                          "${private}/upscayl-bin" COMMAND_ERROR_IS_FATAL ANY)
  # Its run path names the folders of the machine it was built on.
  file(RPATH_REMOVE FILE "${private}/upscayl-bin")
  file(CREATE_LINK "../../../${CPACK_QUOREL_LIBDIR}/upscayl-bin" "${share}/bin/upscayl-bin" SYMBOLIC)
endif()

# Manual pages: the window's written here, the command line's its own --help, and the job program
# that the command line runs points at the command line's.
set(man "${usr}/share/man/man1")
file(MAKE_DIRECTORY "${man}")
file(COPY_FILE "${CPACK_QUOREL_DEBIAN_DIR}/quorel-resizer.1" "${man}/quorel-resizer.1")
execute_process(COMMAND "${usr}/bin/quorel-resizer-cli" --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\\" "\\e" help "${help}")
string(STRIP "${help}" help)
string(REPLACE "\n" "\n\\&" help "${help}")
file(WRITE "${man}/quorel-resizer-cli.1"
     ".TH QUOREL-RESIZER-CLI 1 \"\" \"Quorel Resizer ${CPACK_PACKAGE_VERSION}\" \"User Commands\"\n"
     ".SH NAME\nquorel-resizer-cli \\- enlarge and resize batches of images without a window\n"
     ".SH DESCRIPTION\n.nf\n\\&${help}\n.fi\n"
     ".SH SEE ALSO\n.BR quorel-resizer (1)\n")
file(WRITE "${man}/quorel-resizer-cli-job.1" ".so man1/quorel-resizer-cli.1\n")
foreach(page quorel-resizer quorel-resizer-cli quorel-resizer-cli-job)
  execute_process(COMMAND gzip -9nf "${man}/${page}.1" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_QUOREL_DEBIAN_DIR}/copyright" "${doc}/copyright")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
