tovrek_benchmark(media-mixing ${CMAKE_CURRENT_LIST_DIR}/media_mixing.cpp tovrek-media)
# libsox's rate effect runs beside the converter when it is installed.
pkg_check_modules(BENCH_SOX IMPORTED_TARGET sox)
if(BENCH_SOX_FOUND)
  target_link_libraries(bench-media-mixing PRIVATE PkgConfig::BENCH_SOX)
  target_compile_definitions(bench-media-mixing PRIVATE TOVREK_BENCH_SOX=1)
endif()
