tovrek_benchmark(ua-bodies ${CMAKE_CURRENT_LIST_DIR}/ua_bodies.cpp tovrek-ua)
