# Builds the Debian packages with cpack, unpacks them into a scratch root
# (as dpkg would install them, without touching the machine) and builds and
# runs a C program against what they hold.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/root)
set(root ${WORK_DIR}/root)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
function(expect text pattern what)
  if(NOT "${text}" MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: '${pattern}' not in:\n${text}")
  endif()
endfunction()

run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/debs)
foreach(pkg libvexil1 libvexil-dev vexil-tools)
  file(GLOB deb ${WORK_DIR}/debs/${pkg}_${VERSION}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "cpack made no ${pkg} package")
  endif()
  run(dpkg-deb -f ${deb} Depends)
  set(depends_${pkg} "${last_output}")
  run(dpkg-deb -x ${deb} ${root})
  if(pkg STREQUAL "libvexil1")
    run(dpkg-deb -e ${deb} ${WORK_DIR}/ctl)
  endif()
endforeach()

# The runtime package holds the library under its SONAME and declares it.
run(readelf -d ${root}/usr/${LIBDIR}/libvexil.so.1)
expect("${last_output}" "Library soname: \\[libvexil\\.so\\.1\\]" "SONAME")
file(READ ${WORK_DIR}/ctl/shlibs shlibs)
expect("${shlibs}" "^libvexil 1 libvexil1 \\(= ${VERSION}\\)" "shlibs")
expect("${depends_libvexil-dev}" "libvexil1 \\(= ${VERSION}\\)" "libvexil-dev Depends")
expect("${depends_vexil-tools}" "libvexil1 \\(= ${VERSION}\\)" "vexil-tools Depends")
expect("${depends_vexil-tools}" "libjs-three" "vexil-tools Depends")
if(NOT IS_SYMLINK ${root}/usr/${LIBDIR}/libvexil.so)
  message(FATAL_ERROR "libvexil-dev must hold the libvexil.so link")
endif()

# The udev rule tags our vendor and product id for the logged-in user.
file(READ ${root}/usr/lib/udev/rules.d/60-vexil.rules rule)
expect("${rule}" "ATTR\\{idVendor\\}==\"${VID}\", ATTR\\{idProduct\\}==\"${PID}\", TAG\\+=\"uaccess\"" "udev rule")

foreach(page index.html view.js view.css)
  if(NOT EXISTS ${root}/usr/share/vexil/view/${page})
    message(FATAL_ERROR "vexil-tools lacks the viewer's ${page}")
  endif()
endforeach()

# A C program built against the unpacked packages, by pkg-config and by
# find_package, runs on the unpacked library.
set(ENV{PKG_CONFIG_PATH} ${root}/usr/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs vexil)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc ${SRC_DIR}/consumer.c -o consumer_deb ${flags})
set(ENV{LD_LIBRARY_PATH} ${root}/usr/${LIBDIR})
run(${WORK_DIR}/consumer_deb)
expect("${last_output}" "VEXIL_ERR_CAP_STALL" "consumer output")
file(WRITE ${WORK_DIR}/cm/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(c C)\nfind_package(vexil ${VERSION} REQUIRED)\nadd_executable(consumer_cm ${SRC_DIR}/consumer.c)\ntarget_link_libraries(consumer_cm vexil::vexil)\n")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/cm -B ${WORK_DIR}/cm/build -DCMAKE_PREFIX_PATH=${root}/usr)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cm/build)
run(${WORK_DIR}/cm/build/consumer_cm)
# The packaged tool runs and finds virtual cameras through the packaged library.
set(ENV{VEXIL_VCAM} 2)
run(${root}/usr/bin/vexil --log ${WORK_DIR}/tool.log list)
expect("${last_output}" "1 +2 +3 +high" "vexil list")
