# Subsystem 3: the hardware layer.
orvane_subsystem(orvane_hardware
  SOURCES
    src/hw/asmwriter.cpp
  LIBS orvane_foundation)

foreach(tests src/hw/tests/asmwriter)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
