# Checks the built shared object: its SONAME, that it cannot be unloaded,
# that it asks for no executable stack and is hardened (RELRO, BIND_NOW, a
# stack protector; with COMPILE_COMMANDS, that each of its sources under
# LIBRARY_SOURCES was compiled with stack-clash protection and, where
# OPTIMIZED is 1, _FORTIFY_SOURCE),
# that its dynamic symbol table defines exactly the exported interface, and
# that it has no start-up code of its own (no static initializers;
# .init_array no larger than that of an empty library built by the same
# toolchain).
# With EXPECTED_ELF_HEADER (patterns separated by '|'), readelf -h must
# match each, as a cross build's target architecture.
#   cmake -DNM=... -DREADELF=... -DLIBRARY=... -DEMPTY_LIBRARY=... -DEXPECTED_SYMBOLS=...
#         [-DEXPECTED_ELF_HEADER=...] [-DSONAME=...]
#         [-DCOMPILE_COMMANDS=.../compile_commands.json -DLIBRARY_SOURCES=... -DOPTIMIZED=0|1]
#         -P check_library.cmake
# SONAME defaults to libqelcppterminatehandler.so.1.

cmake_minimum_required(VERSION 3.25)

function(section_size file section out)
  execute_process(COMMAND ${READELF} -S -W ${file} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  set(size 0)
  string(REGEX MATCH "[ ]${section}[ ]+[A-Z_]+[ ]+[0-9a-f]+[ ]+[0-9a-f]+[ ]+([0-9a-f]+)" found "${sections}")
  if(found)
    math(EXPR size "0x${CMAKE_MATCH_1}")
  endif()
  set(${out} ${size} PARENT_SCOPE)
endfunction()

set(failures "")

# Adds the problem to the failures unless the text matches the pattern.
function(require text pattern problem)
  if(NOT text MATCHES "${pattern}")
    set(failures "${failures}${problem}\n" PARENT_SCOPE)
  endif()
endfunction()

if(NOT SONAME)
  set(SONAME libqelcppterminatehandler.so.1)
endif()
string(REPLACE "." "\\." soname_pattern "${SONAME}")
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
require("${dynamic}" "Library soname: \\[${soname_pattern}\\]" "SONAME is not ${SONAME}")
require("${dynamic}" "FLAGS_1\\)[^\n]*NODELETE"
  "the library can be unloaded while threads may still run its thread-exit code")
require("${dynamic}" "\\(FLAGS\\)[^\n]*BIND_NOW" "the library is not linked BIND_NOW")

# A library marked as needing an executable stack gives one to every
# program that loads it.
execute_process(COMMAND ${READELF} -l -W ${LIBRARY} OUTPUT_VARIABLE segments COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "GNU_STACK[^\n]*" stack_segment "${segments}")
require("${stack_segment}" " RW +0x" "the stack segment is not RW: '${stack_segment}'")
require("${segments}" "GNU_RELRO" "the library has no RELRO segment")

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
require("${undefined}" "__stack_chk_fail" "the library is not built with a stack protector")

if(COMPILE_COMMANDS)
  file(READ ${COMPILE_COMMANDS} commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(library_sources_seen 0)
  foreach(index RANGE ${last})
    string(JSON source GET "${commands}" ${index} file)
    if(NOT source MATCHES "^${LIBRARY_SOURCES}/")
      continue()
    endif()
    math(EXPR library_sources_seen "${library_sources_seen} + 1")
    string(JSON command ERROR_VARIABLE no_command GET "${commands}" ${index} command)
    if(no_command)
      string(JSON command GET "${commands}" ${index} arguments)
    endif()
    set(flags -fstack-protector-strong -fstack-clash-protection)
    if(OPTIMIZED)
      list(APPEND flags -D_FORTIFY_SOURCE=)
    endif()
    foreach(flag IN LISTS flags)
      string(FIND "${command}" "${flag}" at)
      if(at LESS 0)
        string(APPEND failures "${source} is compiled without ${flag}\n")
      endif()
    endforeach()
  endforeach()
  if(library_sources_seen EQUAL 0)
    string(APPEND failures "${COMPILE_COMMANDS} holds none of the sources under ${LIBRARY_SOURCES}\n")
  endif()
endif()

if(EXPECTED_ELF_HEADER)
  execute_process(COMMAND ${READELF} -h ${LIBRARY} OUTPUT_VARIABLE header COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "|" ";" patterns "${EXPECTED_ELF_HEADER}")
  foreach(pattern IN LISTS patterns)
    if(NOT header MATCHES "${pattern}")
      string(APPEND failures "ELF header does not match '${pattern}'\n")
    endif()
  endforeach()
endif()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY} OUTPUT_VARIABLE defined
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE " [^\n]*" "" defined "${defined}")
string(REPLACE "\n" ";" defined "${defined}")
list(REMOVE_ITEM defined "")
# A version's own symbol: VERSION to GNU nm, VERSION@@VERSION to llvm-nm.
set(names "")
foreach(name IN LISTS defined)
  if(name MATCHES "^([^@]+)@@([^@]+)$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    set(name ${CMAKE_MATCH_1})
  endif()
  list(APPEND names ${name})
endforeach()
set(defined ${names})
list(SORT defined)
file(STRINGS ${EXPECTED_SYMBOLS} expected)
list(SORT expected)
if(NOT defined STREQUAL expected)
  string(REPLACE ";" "\n  " defined_lines "${defined}")
  string(APPEND failures "dynamic symbols differ from ${EXPECTED_SYMBOLS}; defined:\n  ${defined_lines}\n")
endif()

execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE all_symbols COMMAND_ERROR_IS_FATAL ANY)
if(all_symbols MATCHES "_GLOBAL__sub_I_|_GLOBAL__I_")
  string(APPEND failures "the library has a static initializer\n")
endif()

section_size(${LIBRARY} .init_array own_init)
section_size(${EMPTY_LIBRARY} .init_array empty_init)
if(own_init GREATER empty_init)
  string(APPEND failures ".init_array holds ${own_init} bytes, an empty library's ${empty_init}\n")
endif()
section_size(${LIBRARY} .ctors own_ctors)
section_size(${EMPTY_LIBRARY} .ctors empty_ctors)
if(own_ctors GREATER empty_ctors)
  string(APPEND failures ".ctors holds ${own_ctors} bytes, an empty library's ${empty_ctors}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "library checks passed: ${LIBRARY}")
