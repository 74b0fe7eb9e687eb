# Installs the built library into a staging prefix, then builds the consumer
# against it twice: as a CMake package and through pkg-config.
#   cmake -DBUILD_DIR=... -DSTAGING=... -DWORK=... -DCXX=... [-DTOOLCHAIN_FILE=...] -P build_consumers.cmake
cmake_minimum_required(VERSION 3.19)

file(REMOVE_RECURSE ${STAGING} ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGING} COMMAND_ERROR_IS_FATAL ANY)
# The host tools' launchers find their package in the installed tree.
foreach(tool qelcppterminatehandler-symbolize qelcppterminatehandler-triage qelcppterminatehandler-history)
  if(NOT EXISTS ${STAGING}/bin/${tool})
    message(FATAL_ERROR "${tool} is not installed")
  endif()
  execute_process(COMMAND ${STAGING}/bin/${tool} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT version MATCHES "^${tool} [0-9]")
    message(FATAL_ERROR "the installed ${tool} does not run: ${status} ${version}")
  endif()
endforeach()

set(toolchain "")
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/find-package
  -DCMAKE_PREFIX_PATH=${STAGING} ${toolchain} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/find-package COMMAND_ERROR_IS_FATAL ANY)

find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_dir LIST_DIRECTORIES true ${STAGING}/lib*/pkgconfig ${STAGING}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qelcppterminatehandler qelcppterminatehandler_fatal_signals
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
string(REGEX MATCH "-L([^;]+)" libdir_flag "${flags}")
file(MAKE_DIRECTORY ${WORK}/pkg-config)
execute_process(COMMAND ${CXX} -std=c++17 ${CMAKE_CURRENT_LIST_DIR}/consumer.cpp ${flags}
  -Wl,-rpath,${CMAKE_MATCH_1} -o ${WORK}/pkg-config/consumer COMMAND_ERROR_IS_FATAL ANY)
