# Subsystem 3: the hardware layer.
orvane_subsystem(orvane_hardware
  SOURCES
    src/hw/asmwriter.cpp
    src/hw/context.S
    src/hw/context.cpp
  LIBS orvane_foundation)

foreach(tests src/hw/tests/asmwriter src/hw/tests/cpus)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
