# Subsystem 1: foundation library and memory management.
# The support library (cpl) is all of this subsystem; its memory code in
# kksyslib and hw is listed by name.
orvane_subsystem(orvane_foundation
  GLOB src/cpl/*.cpp
  SOURCES
    src/hw/affinity.cpp
    src/hw/heap.cpp
    src/hw/kalloc.cpp
    src/hw/memory.cpp
    src/hw/pager.cpp
    src/hw/percpu.cpp
    src/hw/standins.cpp
    src/hw/windowsdpc_standin.cpp
    src/kksyslib/sysalloc.cpp
    src/kksyslib/sysbasics.cpp
    src/kksyslib/syshandler.cpp
    src/kksyslib/sysmemory.cpp
    # The module table of client processes, over the PE image model's sets.
    src/krnl0lib/moduletable.cpp
    # The system log and the error report: foundation code reports through it.
    src/krnl0lib/debugsvc.cpp
    src/krnl0lib/debugstop.cpp
    src/krnl0lib/msgsink.cpp
    src/krnl0lib/netcalls_standin.cpp
  LIBS platform_nt platform_machine)
# Memory asks the processor inventory for processors and NUMA nodes.
target_link_libraries(orvane_foundation PUBLIC orvane_hardware)

foreach(tests src/cpl/tests src/hw/tests src/hw/tests/pager src/kksyslib/tests/sysmemory src/kksyslib/tests/syshandler
    src/krnl0lib/tests/log src/krnl0lib/tests/modules)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
