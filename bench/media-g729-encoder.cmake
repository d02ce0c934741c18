tovrek_benchmark(media_g729_encoder ${CMAKE_CURRENT_SOURCE_DIR}/media_g729_encoder.cpp tovrek-media)
# Side by side with bcg729's encoder when it is installed.
pkg_check_modules(BENCH_BCG729_ENC IMPORTED_TARGET libbcg729)
if(BENCH_BCG729_ENC_FOUND)
  target_link_libraries(bench-media_g729_encoder PRIVATE PkgConfig::BENCH_BCG729_ENC)
  target_compile_definitions(bench-media_g729_encoder PRIVATE TOVREK_HAVE_BCG729=1)
endif()
