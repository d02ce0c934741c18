# Many calls' media in one process on a virtual clock, beside bare codec and
# libsrtp2 loops in the same run.
tovrek_benchmark(media-calls ${CMAKE_CURRENT_LIST_DIR}/media_calls.cpp tovrek)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(BENCH_CALLS_LIBSRTP2 QUIET IMPORTED_TARGET libsrtp2)
  pkg_check_modules(BENCH_CALLS_SPANDSP QUIET IMPORTED_TARGET spandsp)
endif()
if(BENCH_CALLS_LIBSRTP2_FOUND)
  target_link_libraries(bench-media-calls PRIVATE PkgConfig::BENCH_CALLS_LIBSRTP2)
  target_compile_definitions(bench-media-calls PRIVATE TOVREK_HAVE_LIBSRTP2=1)
endif()
# The bare loop's G.711 is spandsp's where it is installed.
if(BENCH_CALLS_SPANDSP_FOUND)
  target_link_libraries(bench-media-calls PRIVATE PkgConfig::BENCH_CALLS_SPANDSP)
  target_compile_definitions(bench-media-calls PRIVATE TOVREK_HAVE_SPANDSP=1)
endif()
