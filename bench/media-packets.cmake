# One call's packet path per packet, both ways over a selected ICE pair, beside
# libsrtp2 protecting and unprotecting the same packets in the same run.
tovrek_benchmark(media-packets ${CMAKE_CURRENT_LIST_DIR}/media_packets.cpp tovrek)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(BENCH_PACKETS_LIBSRTP2 QUIET IMPORTED_TARGET libsrtp2)
endif()
if(BENCH_PACKETS_LIBSRTP2_FOUND)
  target_link_libraries(bench-media-packets PRIVATE PkgConfig::BENCH_PACKETS_LIBSRTP2)
  target_compile_definitions(bench-media-packets PRIVATE TOVREK_HAVE_LIBSRTP2=1)
endif()
