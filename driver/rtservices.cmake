# Subsystem 4 services over the real-time core: the event trace (parcels)
# and the clock table.
orvane_subsystem(orvane_rtservices
  SOURCES
    src/krnl0lib/parcelsvc.cpp
    src/krnl0lib/clocksvc.cpp
    src/krnl0lib/timersvc.cpp
    src/krnl0lib/ruvplussvc.cpp
    src/krnl0lib/taskapi.cpp
    src/krnl0lib/taskmodule.cpp
    src/krnl0lib/eventsvc.cpp
    src/krnl0lib/callbacksvc.cpp
    src/krnl0lib/tasksyncapi.cpp
    src/krnl0lib/krnltask.cpp
    src/krnl0lib/pipering.cpp
    src/krnl0lib/tasksvc.cpp
    src/krnl0lib/threadsvc.cpp
  LIBS orvane_realtime orvane_frame orvane_hardware orvane_foundation)
# The Kernel creates these services among its own.
target_link_libraries(orvane_frame PUBLIC orvane_rtservices orvane_realtime)

foreach(tests src/krnl0lib/tests/parcel src/krnl0lib/tests/clock src/krnl0lib/tests/timer src/krnl0lib/tests/taskapi src/krnl0lib/tests/callback src/krnl0lib/tests/tasksync src/krnl0lib/tests/tasks src/krnl0lib/tests/event)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
