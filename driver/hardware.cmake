# Subsystem 3: the hardware layer.
orvane_subsystem(orvane_hardware
  SOURCES
    src/hw/asmwriter.cpp
    src/hw/acpi.cpp
    src/hw/bios.cpp
    src/hw/hwcomponent.cpp
    src/hw/hardware.cpp
    src/hw/hpet.cpp
    src/hw/ioapic.cpp
    src/hw/iommu.cpp
    src/hw/interrupthandler.cpp
    src/hw/irqs.cpp
    src/hw/irqtarget.cpp
    src/hw/context.S
    src/hw/context.cpp
    src/hw/w32forward_standin.cpp
    src/hw/tscipihandler.cpp
    src/hw/chipset.cpp
    src/hw/apic.cpp
    src/hw/cpus.cpp
    src/hw/descriptors.cpp
    src/hw/ipi.cpp
    src/hw/clocks.cpp
    src/hw/timer.cpp
    src/hw/startup.cpp
    src/hw/coreboot.cpp
  LIBS orvane_foundation)

foreach(tests src/hw/tests/asmwriter src/hw/tests/cpus src/hw/tests/firmware src/hw/tests/chips src/hw/tests/clocks src/hw/tests/hardware src/hw/tests/coreboot src/hw/tests/irqs)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${tests}/CMakeLists.txt)
    add_subdirectory(${tests})
  endif()
endforeach()
