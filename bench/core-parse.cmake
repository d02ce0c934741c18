tovrek_benchmark(core_parse ${CMAKE_CURRENT_LIST_DIR}/core_parse.cpp tovrek-core)
