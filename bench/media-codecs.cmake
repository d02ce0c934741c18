# Sample codecs and signal generators; spandsp's codecs run beside ours when present.
tovrek_benchmark(media_codecs ${CMAKE_CURRENT_SOURCE_DIR}/media_codecs.cpp tovrek-media)
pkg_check_modules(SPANDSP_BENCH IMPORTED_TARGET spandsp)
if(SPANDSP_BENCH_FOUND)
  target_link_libraries(bench-media_codecs PRIVATE PkgConfig::SPANDSP_BENCH)
  target_compile_definitions(bench-media_codecs PRIVATE TOVREK_BENCH_SPANDSP=1)
endif()
tovrek_benchmark(media_signals ${CMAKE_CURRENT_SOURCE_DIR}/media_signals.cpp tovrek-media)
