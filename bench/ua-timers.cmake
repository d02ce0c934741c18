tovrek_benchmark(ua-timers ${CMAKE_CURRENT_LIST_DIR}/ua_timers.cpp tovrek-ua)
