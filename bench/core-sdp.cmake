tovrek_benchmark(core_sdp ${CMAKE_CURRENT_SOURCE_DIR}/core_sdp.cpp tovrek-core)
