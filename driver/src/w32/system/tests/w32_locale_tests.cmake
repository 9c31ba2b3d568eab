# The locale, code-page, string, registry and security exports against
# their reference: one test program built twice with mingw-w64, as a kernel
# DLL run by the real-time kernel and as a console program run under Wine;
# the transcripts must agree line by line except where the test names why not.
if(ORVANE_MINGW_PROBES)
  # No C runtime: loops stay loops, not calls of memset.
  orvane_mingw_probe(w32_locale_probe SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/probe/w32_locale_probe.c
    IMPORTS ${CMAKE_CURRENT_SOURCE_DIR}/probe/kernel32_locale_probe.def
            ${CMAKE_CURRENT_SOURCE_DIR}/probe/advapi32_locale_probe.def
    FLAGS -O1 -fno-builtin -fno-tree-loop-distribute-patterns
    EXE_FLAGS -nostdlib EXE_LIBS -lkernel32 -ladvapi32 -e mainCRTStartup)

  orvane_add_test(w32_locale_reference_peer_tests LABEL peer
    SOURCES w32_locale_reference_test.cpp
    LIBS orvane_root OrvaneDrv orvane_frame platform_win32)
  add_dependencies(w32_locale_reference_peer_tests w32_locale_probe_programs)
  target_include_directories(w32_locale_reference_peer_tests PRIVATE ${PROJECT_SOURCE_DIR}/userlib/tests
    ${PROJECT_SOURCE_DIR}/driver/src/hw/tests ${PROJECT_SOURCE_DIR}/driver/src/w32/core/tests)
  target_compile_definitions(w32_locale_reference_peer_tests PRIVATE
    W32_LOCALE_PROBE_DLL="${w32_locale_probe_DLL}" W32_LOCALE_PROBE_EXE="${w32_locale_probe_EXE}")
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
