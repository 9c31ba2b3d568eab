# Subsystem 2: the driver frame, the Kernel with its services and modules,
# and the API dispatch.
orvane_subsystem(orvane_frame
  SOURCES
    src/kksyslib/sysentry.cpp
    src/krnl0lib/clientprocess_standin.cpp
    src/krnl0lib/kernel.cpp
    src/krnl0lib/servicestubs.cpp
    src/krnl0lib/systemdevicenode.cpp
    src/kksyslib/sysreg.cpp
  LIBS orvane_foundation)

foreach(tests src/krnl0lib/tests src/kksyslib/tests)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
