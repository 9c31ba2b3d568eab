# aravis, the independent GenICam implementation that peer tests and
# benchmarks compare with (Debian libaravis-dev, installed by
# scripts/bootstrap). Defines PkgConfig::ARAVIS when it is there; callers that
# need it say so when it is not.
include_guard(GLOBAL)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ARAVIS QUIET IMPORTED_TARGET GLOBAL aravis-0.8)
endif()
if(NOT TARGET PkgConfig::ARAVIS)
  message(WARNING "aravis-0.8 not found (run scripts/bootstrap): its peer tests and benchmarks are not built")
endif()
