# The Debian package: `cpack --config build/CPackConfig.cmake -G DEB` (scripts/package --deb) makes
# build/package/quorel-resizer_<version>_<arch>.deb of what `cmake --install` puts under /usr.
# Its dependencies come from the shared libraries its programs link (dpkg-shlibdeps), plus the few
# it only loads at run time.

set(QUOREL_PACKAGE_MAINTAINER "Orvik <packages@orvik.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorel-resizer)
set(CPACK_PACKAGE_VENDOR Orvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "enlarge and resize batches of images")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_LIST_DIR}/description.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGE_FILE_NAME quorel-resizer-${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUOREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(QUOREL_PRIMARY_SITE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUOREL_PRIMARY_SITE_URL}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our codec library lives in /usr/lib/quorel-resizer, which no shlibs file names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_FILE_NAME}/usr/${QUOREL_INSTALL_LIBDIR})
# Loaded, not linked: a Vulkan device for the upscaler (Mesa's has the processor-only llvmpipe).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mesa-vulkan-drivers | vulkan-icd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian's layout on top of the install: documentation, the marker that package managers own
# this copy, and no machine code under /usr/share.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/Stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/Finish.cmake)
# CPack hands its scripts only the variables named CPACK_*.
set(CPACK_QUOREL_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_QUOREL_LIBDIR ${QUOREL_INSTALL_LIBDIR})

include(CPack)
