# Subsystem 2: the driver frame, the Kernel with its services and modules,
# and the API dispatch.
orvane_subsystem(orvane_frame
  SOURCES
    src/kksyslib/sysentry.cpp
    src/krnl0lib/apcthread.cpp
    src/krnl0lib/handlesvc.cpp
    src/krnl0lib/hardwaresvc.cpp
    src/krnl0lib/systemsvc.cpp
    src/krnl0lib/ioportsvc.cpp
    src/krnl0lib/pcinode_standin.cpp
    src/krnl0lib/debugservice.cpp
    src/krnl0lib/devicenode.cpp
    src/krnl0lib/devicenodesvc.cpp
    src/krnl0lib/virtualpdo.cpp
    src/krnl0lib/debugmonitor.cpp
    src/krnl0lib/kernel.cpp
    src/krnl0lib/kernelapi.cpp
    src/krnl0lib/kernelexports.cpp
    src/krnl0lib/krnlobject.cpp
    src/krnl0lib/process.cpp
    src/krnl0lib/servicestubs.cpp
    src/krnl0lib/sharedmemsvc.cpp
    src/krnl0lib/systemdevicenode.cpp
    src/kksyslib/sysioport.cpp
    src/kksyslib/sysreg.cpp
    src/krnl_shared/pefile.cpp
  LIBS orvane_foundation)
# Memory reaches the process record and its action thread of this subsystem.
target_link_libraries(orvane_foundation PUBLIC orvane_frame)

foreach(tests src/krnl0lib/tests src/krnl0lib/tests/ioport src/krnl0lib/tests/debug src/krnl0lib/tests/system src/krnl0lib/tests/monitor src/krnl0lib/tests/objects src/krnl0lib/tests/sharedmem src/krnl0lib/tests/devices src/kksyslib/tests
    src/krnl_shared/tests/pe)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
