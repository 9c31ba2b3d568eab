# The Windows test programs of the Wine comparisons, built with mingw-w64:
# one C source as a kernel DLL without a runtime (entry DllEntry, linked
# against import libraries made from .def files) and, for Wine, as a console
# program. Both see the probes' shared transcript writer.
#
#   orvane_mingw_probe(<name> SOURCE <file.c> [IMPORTS <file.def>...]
#                      [FLAGS <compile flags>...] [EXE_FLAGS <flags>...]
#                      [EXE_LIBS <link items>...] [NO_EXE])
#
# makes probe/<name>.dll (and probe/<name>.exe) in the current binary folder,
# the target <name>_programs, and sets <name>_DLL and <name>_EXE in the
# caller's scope. FLAGS default to -O1; an import library is made once per
# folder however many probes link it.
find_program(ORVANE_MINGW64_GCC x86_64-w64-mingw32-gcc)
find_program(ORVANE_MINGW64_DLLTOOL x86_64-w64-mingw32-dlltool)
if(ORVANE_MINGW64_GCC AND ORVANE_MINGW64_DLLTOOL)
  set(ORVANE_MINGW_PROBES ON)
else()
  set(ORVANE_MINGW_PROBES OFF)
endif()

function(orvane_mingw_probe name)
  cmake_parse_arguments(P "NO_EXE" "SOURCE" "IMPORTS;FLAGS;EXE_FLAGS;EXE_LIBS" ${ARGN})
  if(NOT P_SOURCE)
    message(FATAL_ERROR "orvane_mingw_probe(${name}): SOURCE is required")
  endif()
  if(NOT P_FLAGS)
    set(P_FLAGS -O1)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/probe)
  file(MAKE_DIRECTORY ${out})
  set(imports "")
  get_property(made DIRECTORY PROPERTY ORVANE_MINGW_IMPORT_LIBRARIES)
  foreach(def ${P_IMPORTS})
    get_filename_component(base ${def} NAME_WE)
    set(library ${out}/lib${base}.a)
    if(NOT library IN_LIST made)
      add_custom_command(OUTPUT ${library}
        COMMAND ${ORVANE_MINGW64_DLLTOOL} -d ${def} -l ${library}
        DEPENDS ${def} VERBATIM)
      set_property(DIRECTORY APPEND PROPERTY ORVANE_MINGW_IMPORT_LIBRARIES ${library})
      list(APPEND made ${library})
    endif()
    list(APPEND imports ${library})
  endforeach()
  set(writer ${ORVANE_PROBE_TRANSCRIPT_DIR}/probe_transcript.h)
  add_custom_command(OUTPUT ${out}/${name}.dll
    COMMAND ${ORVANE_MINGW64_GCC} ${P_FLAGS} -I${ORVANE_PROBE_TRANSCRIPT_DIR} -shared -nostdlib -o ${out}/${name}.dll
            ${P_SOURCE} ${imports} -e DllEntry
    DEPENDS ${P_SOURCE} ${writer} ${imports} VERBATIM)
  set(programs ${out}/${name}.dll)
  if(NOT P_NO_EXE)
    add_custom_command(OUTPUT ${out}/${name}.exe
      COMMAND ${ORVANE_MINGW64_GCC} ${P_FLAGS} -I${ORVANE_PROBE_TRANSCRIPT_DIR} -DPROBE_CONSOLE ${P_EXE_FLAGS}
              -o ${out}/${name}.exe ${P_SOURCE} ${P_EXE_LIBS}
      DEPENDS ${P_SOURCE} ${writer} VERBATIM)
    list(APPEND programs ${out}/${name}.exe)
  endif()
  add_custom_target(${name}_programs DEPENDS ${programs})
  set(${name}_DLL ${out}/${name}.dll PARENT_SCOPE)
  set(${name}_EXE ${out}/${name}.exe PARENT_SCOPE)
endfunction()
