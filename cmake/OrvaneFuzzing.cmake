# libFuzzer targets for the parsers of outside input (wire, device, file,
# image, description).
#
# clang builds each fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
# (the project's compiler may be another): the fuzz entry and the parser sources
# named under INSTRUMENT are compiled into it, instrumented and with coverage,
# and the rest of the driver comes from the ordinary archives of this build.
# Each fuzzer is registered as a test (label unit) that starts from its seed
# corpus, runs for a bounded time and fails on the first crash, sanitizer
# report or leak. Not in sanitizer builds: their archives carry the other
# compiler's runtime.
#
# orvane_add_fuzz_target(<name>
#     SOURCES <fuzz entry sources...>        (define LLVMFuzzerTestOneInput)
#     [INSTRUMENT <library sources...>]      (compiled into the fuzzer instead of taken from LIBS)
#     LIBS <libraries...>                    (static libraries of this build, any order; others by name)
#     SEEDS <folders of seed inputs...>
#     [SECONDS <n>] [MAX_LEN <bytes>] [ARGS <more libFuzzer options...>])
#
# The include folders and definitions are those of the first library in LIBS.
find_program(ORVANE_CLANGXX clang++)
set(ORVANE_FUZZING OFF)
if(ORVANE_CLANGXX AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  execute_process(COMMAND ${ORVANE_CLANGXX} --print-runtime-dir
                  OUTPUT_VARIABLE _orvane_clang_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS ${_orvane_clang_runtime}/libclang_rt.fuzzer-x86_64.a)
    set(ORVANE_FUZZING ON)
  endif()
endif()
if(NOT ORVANE_FUZZING)
  message(STATUS "clang with libFuzzer not found: fuzz targets not built")
endif()

function(orvane_add_fuzz_target name)
  if(NOT ORVANE_FUZZING)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;MAX_LEN" "SOURCES;INSTRUMENT;LIBS;SEEDS;ARGS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_LIBS OR NOT F_SEEDS)
    message(FATAL_ERROR "orvane_add_fuzz_target(${name}): SOURCES, LIBS and SEEDS are required")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  foreach(list SOURCES INSTRUMENT SEEDS)
    list(TRANSFORM F_${list} PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  endforeach()
  # The libraries' links are followed once every target of the tree exists.
  set_property(GLOBAL PROPERTY ORVANE_FUZZ_${name}_BINDIR ${CMAKE_CURRENT_BINARY_DIR})
  foreach(key SECONDS MAX_LEN SOURCES INSTRUMENT LIBS SEEDS ARGS)
    set_property(GLOBAL PROPERTY ORVANE_FUZZ_${name}_${key} "${F_${key}}")
  endforeach()
  # A deferred call reads its variables when it runs: the name goes in as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _orvane_finish_fuzz_target [[${name}]])")
endfunction()

# The archives and link items of the libraries and everything they link.
function(_orvane_fuzz_link_closure out)
  set(seen "")
  set(items "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo item)
    if(item MATCHES "^\\$<" OR item MATCHES "^::@" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      if(item MATCHES "^-")
        list(APPEND items ${item})
      elseif(NOT item MATCHES "::")  # imported in another folder: zlib, threads and the like come below
        list(APPEND items -l${item})
      endif()
      continue()
    endif()
    get_target_property(real ${item} ALIASED_TARGET)
    if(real)
      list(APPEND todo ${real})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      if(type MATCHES "LIBRARY$")
        list(APPEND items "$<TARGET_FILE:${item}>")
      endif()
      if(NOT imported)
        get_target_property(links ${item} LINK_LIBRARIES)
        if(links)
          list(APPEND todo ${links})
        endif()
      endif()
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

function(_orvane_finish_fuzz_target name)
  foreach(key BINDIR SECONDS MAX_LEN SOURCES INSTRUMENT LIBS SEEDS ARGS)
    string(TOLOWER ${key} var)
    get_property(${var} GLOBAL PROPERTY ORVANE_FUZZ_${name}_${key})
  endforeach()
  _orvane_fuzz_link_closure(link_items ${libs})
  list(GET libs 0 first)
  set(includes "$<TARGET_PROPERTY:${first},INCLUDE_DIRECTORIES>")
  set(defines "$<TARGET_PROPERTY:${first},COMPILE_DEFINITIONS>")
  set(out ${bindir}/${name})
  # Only the build's own libraries are dependencies; system ones are linked by name.
  set(lib_targets "")
  foreach(lib ${libs})
    if(TARGET ${lib})
      list(APPEND lib_targets ${lib})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${ORVANE_CLANGXX} -std=gnu++20 -g -O1 -mcx16 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -Wno-invalid-offsetof
            # The lock-free containers' 16-byte compare-exchange, inlined.
            -mcx16
            "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
            "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
            ${sources} ${instrument}
            -fuse-ld=lld -Wl,--start-group ${link_items} -Wl,--end-group
            -lz -ldl -lrt -lpthread -o ${out}
    DEPENDS ${sources} ${instrument} ${lib_targets}
    COMMENT "Building fuzzer ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${out})
  # A fresh working corpus each run: the seeds in the source tree stay as they are.
  set(corpus ${bindir}/${name}_corpus)
  string(JOIN "' '" seed_dirs ${seeds})
  string(JOIN " " extra ${args})
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf '${corpus}' && mkdir -p '${corpus}' && exec '${out}' -seed=1 -max_total_time=${seconds} -max_len=${max_len} -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 ${extra} '${corpus}' '${seed_dirs}'")
  math(EXPR limit "${seconds} + 120")
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${limit})
endfunction()
