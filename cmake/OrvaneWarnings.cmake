# Warnings for all of our own targets. The driver code is written in the style of
# a Windows kernel driver (fixed-width records, packed structures), so a few
# noisy warnings that only restate that style are turned off.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-class-memaccess -Wno-invalid-offsetof>)
