# Subsystem 1: foundation library and memory management.
# The support library (cpl) is all of this subsystem; its memory code in
# kksyslib and hw is listed by name.
orvane_subsystem(orvane_foundation
  GLOB src/cpl/*.cpp
  SOURCES
  LIBS platform_nt)

foreach(tests src/cpl/tests)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
