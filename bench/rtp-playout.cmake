tovrek_benchmark(rtp-playout ${CMAKE_CURRENT_LIST_DIR}/rtp_playout.cpp tovrek-rtp)
