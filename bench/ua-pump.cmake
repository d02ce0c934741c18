tovrek_benchmark(ua-pump ${CMAKE_CURRENT_LIST_DIR}/ua_pump.cpp tovrek-ua)
