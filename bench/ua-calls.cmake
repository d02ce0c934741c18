tovrek_benchmark(ua-calls ${CMAKE_CURRENT_LIST_DIR}/ua_calls.cpp tovrek-ua)
