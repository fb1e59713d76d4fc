# Debian packages through cpack: libvexil1 (the runtime library under its
# SONAME), libvexil-dev (header, pkg-config file, CMake package) and
# vexil-tools (the vexil tool, the viewer's page, the udev rule).

# udev compares the ids as four lowercase hex digits.
foreach(id VID PID)
  string(REGEX REPLACE "^0[xX]" "" hex "${VEXIL_USB_${id}}")
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" len)
  if(NOT hex MATCHES "^[0-9a-f]+$" OR len GREATER 4)
    message(FATAL_ERROR "VEXIL_USB_${id} must be a 16-bit hex number, not '${VEXIL_USB_${id}}'")
  endif()
  while(len LESS 4)
    string(PREPEND hex "0")
    math(EXPR len "${len} + 1")
  endwhile()
  set(VEXIL_UDEV_${id} ${hex})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexil)
set(CPACK_PACKAGE_VENDOR "vexil")
set(CPACK_PACKAGE_CONTACT "vexil developers <dev@vexil.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries come from the binaries themselves; the
# runtime package declares its SONAME (shlibs) and runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The tool links the library of this build, which no installed package holds yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The dev and tools packages depend on the runtime package of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvexil1)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vexil camera SDK: the shared library")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvexil-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "vexil camera SDK: header, pkg-config file and CMake package")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexil-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vexil camera SDK: the vexil tool, its browser viewer and the udev rule")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# The viewer serves three.js from Debian's package.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libjs-three")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "udev")

include(CPack)
