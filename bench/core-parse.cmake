tovrek_benchmark(core_parse ${CMAKE_CURRENT_SOURCE_DIR}/core_parse.cpp tovrek-core)
