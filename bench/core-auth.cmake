tovrek_benchmark(core_auth ${CMAKE_CURRENT_LIST_DIR}/core_auth.cpp tovrek-core)
