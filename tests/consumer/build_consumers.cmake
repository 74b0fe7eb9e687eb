# Installs the built library into a staging prefix, then builds the consumer
# against it twice: as a CMake package and through pkg-config, which is asked
# for the fatal-signal library alone (it brings the terminate handler's).
# With HOST_TOOLS, the host tools and the collector's unit are installed and
# name the prefix; without, the tree holds the target's files only.
#   cmake -DBUILD_DIR=... -DSTAGING=... -DWORK=... -DCXX=... -DHOST_TOOLS=ON|OFF [-DTOOLCHAIN_FILE=...]
#         -P build_consumers.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${STAGING} ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGING} COMMAND_ERROR_IS_FATAL ANY)
set(tools qelcppterminatehandler-symbolize qelcppterminatehandler-triage qelcppterminatehandler-history)
set(collector_unit ${STAGING}/lib/systemd/system/qelcppterminatehandler-collector.service)
if(HOST_TOOLS)
  # The host tools' launchers find their package in the installed tree.
  foreach(tool IN LISTS tools)
    if(NOT EXISTS ${STAGING}/bin/${tool})
      message(FATAL_ERROR "${tool} is not installed")
    endif()
    execute_process(COMMAND ${STAGING}/bin/${tool} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT version MATCHES "^${tool} [0-9]")
      message(FATAL_ERROR "the installed ${tool} does not run: ${status} ${version}")
    endif()
  endforeach()
  file(STRINGS ${collector_unit} exec_start REGEX "^ExecStart=")
  if(NOT exec_start MATCHES "^ExecStart=${STAGING}/bin/qelcppterminatehandler-history ")
    message(FATAL_ERROR "the collector's unit does not run the installed launcher: ${exec_start}")
  endif()
else()
  list(TRANSFORM tools PREPEND bin/ OUTPUT_VARIABLE installed_tools)
  foreach(host_file IN LISTS installed_tools ITEMS share/qelcppterminatehandler lib/systemd)
    if(EXISTS ${STAGING}/${host_file})
      message(FATAL_ERROR "a host file is installed into the target's tree: ${host_file}")
    endif()
  endforeach()
endif()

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
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qelcppterminatehandler_fatal_signals
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
string(REGEX MATCH "-L([^;]+)" libdir_flag "${flags}")
file(MAKE_DIRECTORY ${WORK}/pkg-config)
execute_process(COMMAND ${CXX} -std=c++17 ${CMAKE_CURRENT_LIST_DIR}/consumer.cpp ${flags}
  -Wl,-rpath,${CMAKE_MATCH_1} -o ${WORK}/pkg-config/consumer COMMAND_ERROR_IS_FATAL ANY)
