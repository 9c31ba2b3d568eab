# Test registration. Every module keeps its tests in a tests/ folder; a test
# executable is registered with CTest under one label:
#   unit    pure, fast
#   system  runs on the simulated machine
#   peer    drives a real outside program (QEMU, aravis, tshark, mingw-built DLLs)
include(GoogleTest)

# orvane_add_test(<name> LABEL <unit|system|peer> SOURCES <files...> LIBS <libs...>
#                 [TIMEOUT <seconds>] [NO_DRIVER_PCH])
# NO_DRIVER_PCH: for tests of user-mode libraries whose own headers do not mix
# with the driver's (the GenTL producer's types share names with the kernel's).
function(orvane_add_test name)
  cmake_parse_arguments(T "NO_DRIVER_PCH" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL MATCHES "^(unit|system|peer)$")
    message(FATAL_ERROR "orvane_add_test(${name}): LABEL must be unit, system or peer")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Tests see the whole platform: they build machines and drive its models.
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads orvane_warnings platform_headers)
  # The driver's tests share one precompiled header of the test framework and the
  # driver headers most of them include (made in driver/CMakeLists.txt).
  if(TARGET orvane_driver_test_pch AND NOT T_NO_DRIVER_PCH)
    target_precompile_headers(${name} REUSE_FROM orvane_driver_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
