# Subsystem 4: the real-time core (tasks, dispatchers, synchronisation objects).
orvane_subsystem(orvane_realtime
  SOURCES
    src/krnl0lib/basics_task.cpp
    src/krnl0lib/basics_sync.cpp
    src/krnl0lib/basics_dispatcher.cpp
    src/krnl0lib/realtimer.cpp
    src/krnl0lib/basics_fault.cpp
  LIBS orvane_hardware orvane_frame orvane_foundation)

foreach(tests src/krnl0lib/tests/realtime src/krnl0lib/tests/realtimer)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
