tovrek_benchmark(ua-websocket ${CMAKE_CURRENT_LIST_DIR}/ua_websocket.cpp tovrek-ua)
