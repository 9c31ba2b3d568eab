# The locale, code-page, string, registry and security exports against
# their reference: one test program built twice with mingw-w64, as a kernel
# DLL run by the real-time kernel and as a console program run under Wine;
# the transcripts must agree line by line except where the test names why not.
find_program(ORVANE_MINGW64_GCC x86_64-w64-mingw32-gcc)
find_program(ORVANE_MINGW64_DLLTOOL x86_64-w64-mingw32-dlltool)
if(ORVANE_MINGW64_GCC AND ORVANE_MINGW64_DLLTOOL)
  set(lprobe_src ${CMAKE_CURRENT_SOURCE_DIR}/probe)
  set(lprobe_out ${CMAKE_CURRENT_BINARY_DIR}/probe)
  file(MAKE_DIRECTORY ${lprobe_out})
  foreach(lib kernel32 advapi32)
    add_custom_command(OUTPUT ${lprobe_out}/lib${lib}_locale_probe.a
      COMMAND ${ORVANE_MINGW64_DLLTOOL} -d ${lprobe_src}/${lib}_locale_probe.def -l ${lprobe_out}/lib${lib}_locale_probe.a
      DEPENDS ${lprobe_src}/${lib}_locale_probe.def VERBATIM)
  endforeach()
  # No C runtime: loops stay loops, not calls of memset.
  set(lprobe_flags -O1 -fno-builtin -fno-tree-loop-distribute-patterns)
  add_custom_command(OUTPUT ${lprobe_out}/w32_locale_probe.dll
    COMMAND ${ORVANE_MINGW64_GCC} ${lprobe_flags} -I${ORVANE_PROBE_TRANSCRIPT_DIR} -shared -nostdlib -o ${lprobe_out}/w32_locale_probe.dll
            ${lprobe_src}/w32_locale_probe.c ${lprobe_out}/libkernel32_locale_probe.a
            ${lprobe_out}/libadvapi32_locale_probe.a -e DllEntry
    DEPENDS ${lprobe_src}/w32_locale_probe.c ${ORVANE_PROBE_TRANSCRIPT_DIR}/probe_transcript.h ${lprobe_out}/libkernel32_locale_probe.a
            ${lprobe_out}/libadvapi32_locale_probe.a VERBATIM)
  add_custom_command(OUTPUT ${lprobe_out}/w32_locale_probe.exe
    COMMAND ${ORVANE_MINGW64_GCC} ${lprobe_flags} -I${ORVANE_PROBE_TRANSCRIPT_DIR} -DPROBE_CONSOLE -nostdlib -o ${lprobe_out}/w32_locale_probe.exe
            ${lprobe_src}/w32_locale_probe.c -lkernel32 -ladvapi32 -e mainCRTStartup
    DEPENDS ${lprobe_src}/w32_locale_probe.c ${ORVANE_PROBE_TRANSCRIPT_DIR}/probe_transcript.h VERBATIM)
  add_custom_target(w32_locale_probe_programs
    DEPENDS ${lprobe_out}/w32_locale_probe.dll ${lprobe_out}/w32_locale_probe.exe)

  orvane_add_test(w32_locale_reference_peer_tests LABEL peer
    SOURCES w32_locale_reference_test.cpp
    LIBS orvane_root OrvaneDrv orvane_frame platform_win32)
  add_dependencies(w32_locale_reference_peer_tests w32_locale_probe_programs)
  target_include_directories(w32_locale_reference_peer_tests PRIVATE ${PROJECT_SOURCE_DIR}/userlib/tests
    ${PROJECT_SOURCE_DIR}/driver/src/hw/tests ${PROJECT_SOURCE_DIR}/driver/src/w32/core/tests)
  target_compile_definitions(w32_locale_reference_peer_tests PRIVATE
    W32_LOCALE_PROBE_DLL="${lprobe_out}/w32_locale_probe.dll" W32_LOCALE_PROBE_EXE="${lprobe_out}/w32_locale_probe.exe")
endif()

# The string and locale exports' caches, fast paths and bad input at task
# level, against an application that counts what reaches it.
orvane_add_test(w32_locale_cache_tests LABEL system
  SOURCES w32_locale_cache_test.cpp
  LIBS orvane_root OrvaneDrv orvane_frame platform_win32)
target_include_directories(w32_locale_cache_tests PRIVATE ${PROJECT_SOURCE_DIR}/userlib/tests
  ${PROJECT_SOURCE_DIR}/driver/src/hw/tests ${PROJECT_SOURCE_DIR}/driver/src/w32/core/tests)

# The forwarder signature catalogue against the export lists.
orvane_add_test(w32_locale_signature_tests LABEL unit
  SOURCES w32_locale_signature_test.cpp
  LIBS orvane_w32_system)

# The registry exports at task level against an application that records
# what reaches it.
orvane_add_test(w32_registry_forward_tests LABEL system
  SOURCES w32_registry_forward_test.cpp
  LIBS orvane_root OrvaneDrv orvane_frame platform_win32)
target_include_directories(w32_registry_forward_tests PRIVATE ${PROJECT_SOURCE_DIR}/userlib/tests
  ${PROJECT_SOURCE_DIR}/driver/src/hw/tests ${PROJECT_SOURCE_DIR}/driver/src/w32/core/tests)
