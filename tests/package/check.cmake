file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# One virtual camera, so that the consumer binds the chip layer.
set(ENV{VEXIL_VCAM} 1)
# pkg-config route
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs vexil)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc ${SRC_DIR}/consumer.c -o consumer_pc ${flags} -Wl,-rpath,${prefix}/${LIBDIR})
run(${WORK_DIR}/consumer_pc)
# find_package route
file(WRITE ${WORK_DIR}/cm/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(c C)\nfind_package(vexil REQUIRED)\nadd_executable(consumer_cm ${SRC_DIR}/consumer.c)\ntarget_link_libraries(consumer_cm vexil::vexil)\n")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/cm -B ${WORK_DIR}/cm/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cm/build)
run(${WORK_DIR}/cm/build/consumer_cm)
