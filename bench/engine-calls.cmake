tovrek_benchmark(engine-calls ${CMAKE_CURRENT_LIST_DIR}/engine_calls.cpp tovrek)
