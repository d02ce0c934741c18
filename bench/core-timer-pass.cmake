tovrek_benchmark(core_timer_pass ${CMAKE_CURRENT_LIST_DIR}/core_timer_pass.cpp tovrek-core)
