# Keeps the driver's boundary to the simulated PC: driver code reaches it only
# through the Windows stand-ins (nt/) and the processor accessor headers of
# machine/. Run with cmake -P and MODE:
#
#   scan     SOURCE_DIR: every source and header below it, outside tests/
#            folders, may include from machine/ only the headers in ALLOWED
#            (a ;-list). Each other one is reported as
#            "forbidden machine include: <file>:<line>: machine/<header>".
#   compile  VIEW: the driver's include root. A translation unit of every nt/
#            header and every ALLOWED accessor header compiles with that root
#            alone (so none of them pulls in machine internals), and one that
#            includes each header in FORBIDDEN does not.
#            COMPILER and WORK (a scratch folder) are needed as well.
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "scan")
  file(GLOB_RECURSE sources LIST_DIRECTORIES false
       ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.inc ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cc
       ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.S)
  set(count 0)
  set(scanned 0)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${SOURCE_DIR} ${source})
    if(relative MATCHES "(^|/)tests/")
      continue()
    endif()
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]machine/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]machine/([^\">]*)[\">].*$" "\\1" header "${line}")
      if(NOT header IN_LIST ALLOWED)
        message("forbidden machine include: ${relative}: machine/${header}")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
  endforeach()
  if(scanned EQUAL 0)
    message(FATAL_ERROR "no driver sources below ${SOURCE_DIR}")
  endif()
  if(count GREATER 0)
    message(FATAL_ERROR "${count} forbidden machine include(s): driver code reaches the machine only through "
                        "the Windows stand-ins and the accessor headers (${ALLOWED})")
  endif()
  message("${scanned} driver sources include no machine internals")

elseif(MODE STREQUAL "compile")
  file(MAKE_DIRECTORY ${WORK})
  file(GLOB nt_headers LIST_DIRECTORIES false RELATIVE ${VIEW} ${VIEW}/nt/*.h)
  if(NOT nt_headers)
    message(FATAL_ERROR "the include root ${VIEW} shows no nt/ headers")
  endif()
  set(text "")
  foreach(header ${nt_headers})
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  foreach(header ${ALLOWED})
    string(APPEND text "#include \"machine/${header}\"\n")
  endforeach()
  file(WRITE ${WORK}/visible.cpp "${text}")
  execute_process(COMMAND ${COMPILER} -std=gnu++20 -fsyntax-only -I${VIEW} ${WORK}/visible.cpp
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the driver's own headers do not compile with its include root alone:\n${errors}")
  endif()
  foreach(header ${FORBIDDEN})
    file(WRITE ${WORK}/hidden.cpp "#include \"machine/${header}\"\n")
    execute_process(COMMAND ${COMPILER} -std=gnu++20 -fsyntax-only -I${VIEW} ${WORK}/hidden.cpp
                    RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(result EQUAL 0)
      message(FATAL_ERROR "machine/${header} is visible through the driver's include root ${VIEW}")
    endif()
    if(NOT errors MATCHES "machine/${header}")
      message(FATAL_ERROR "machine/${header} failed for another reason than being out of sight:\n${errors}")
    endif()
  endforeach()
  list(LENGTH nt_headers visible)
  message("${visible} nt/ headers and the accessor headers compile alone; the machine's own headers are out of sight")

else()
  message(FATAL_ERROR "MODE must be scan or compile")
endif()
