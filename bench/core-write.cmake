tovrek_benchmark(core_write ${CMAKE_CURRENT_LIST_DIR}/core_write.cpp tovrek-core)
