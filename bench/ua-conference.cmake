tovrek_benchmark(ua-conference ${CMAKE_CURRENT_LIST_DIR}/ua_conference.cpp tovrek-ua)
