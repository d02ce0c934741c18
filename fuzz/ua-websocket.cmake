# tovrek-ua: what a WebSocket server sends, its handshake answer and its frames.
tovrek_fuzz_target(ua_websocket_answer ${CMAKE_CURRENT_LIST_DIR}/ua_websocket_answer.cpp tovrek-ua)
tovrek_fuzz_target(ua_websocket_frames ${CMAKE_CURRENT_LIST_DIR}/ua_websocket_frames.cpp tovrek-ua)
