# Calls per core through the media exports: two stacks in one process on a
# virtual clock, beside the bare codec (spandsp's G.711 for PCMU) and libsrtp2
# loop on the same frames.
tovrek_benchmark(ffi-calls ${CMAKE_CURRENT_LIST_DIR}/ffi_calls.cpp tovrek-ffi)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(BENCH_FFI_CALLS_LIBSRTP2 QUIET IMPORTED_TARGET libsrtp2)
  pkg_check_modules(BENCH_FFI_CALLS_SPANDSP QUIET IMPORTED_TARGET spandsp)
endif()
if(BENCH_FFI_CALLS_LIBSRTP2_FOUND)
  target_link_libraries(bench-ffi-calls PRIVATE PkgConfig::BENCH_FFI_CALLS_LIBSRTP2)
  target_compile_definitions(bench-ffi-calls PRIVATE TOVREK_HAVE_LIBSRTP2=1)
endif()
# The bare loop's G.711 is spandsp's where it is installed.
if(BENCH_FFI_CALLS_SPANDSP_FOUND)
  target_link_libraries(bench-ffi-calls PRIVATE PkgConfig::BENCH_FFI_CALLS_SPANDSP)
  target_compile_definitions(bench-ffi-calls PRIVATE TOVREK_HAVE_SPANDSP=1)
endif()
