# Strips copies of the given binaries into STRIPPED and keeps their debug
# files by build ID under DEBUG_DIR (.build-id/xx/rest.debug).
#   cmake -DOBJCOPY=... -DSTRIP=... -DREADELF=... -DSTRIPPED=... -DDEBUG_DIR=... "-DFILES=a;b" -P strip_with_debug_files.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${STRIPPED})
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${READELF} -n ${file} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build ID")
  endif()
  set(debug_file ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(debug_parent ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_parent})
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${file} ${debug_file} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${STRIP} --strip-all -o ${STRIPPED}/${name} ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
