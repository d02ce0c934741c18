tovrek_benchmark(media_g729 ${CMAKE_CURRENT_SOURCE_DIR}/media_g729.cpp tovrek-media)
# Side by side with bcg729's decoder when it is installed.
pkg_check_modules(BENCH_BCG729 IMPORTED_TARGET libbcg729)
if(BENCH_BCG729_FOUND)
  target_link_libraries(bench-media_g729 PRIVATE PkgConfig::BENCH_BCG729)
  target_compile_definitions(bench-media_g729 PRIVATE TOVREK_HAVE_BCG729=1)
endif()
