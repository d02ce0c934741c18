tovrek_benchmark(engine-log ${CMAKE_CURRENT_LIST_DIR}/engine_log.cpp tovrek)
