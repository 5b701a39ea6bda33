# `cpack -G DEB` in the build folder makes quillory_<version>_<arch>.deb from the install rules:
# the two programs, the page, the web-process extension and the desktop files, under /usr.
# Runtime dependencies come from dpkg-shlibdeps (packages dpkg-dev and file).
set(CPACK_PACKAGE_NAME quillory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillory developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notebook for students: pages, pen, PDFs and flashcards")
# Debian shows the long description line by line, so it is wrapped by hand.
set(CPACK_PACKAGE_DESCRIPTION "\
Quillory is a notebook for students: pages written with a pen or the\n\
keyboard, imported PDFs, and flashcards to review. The window shows the\n\
notebook in a WebKitGTK web view; quillory-bridge is the same host without\n\
a window, which scripts talk to in JSON lines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package gets stripped programs.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Quillory developers <developers@quillory.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
