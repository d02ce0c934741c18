tovrek_benchmark(rtp-text ${CMAKE_CURRENT_LIST_DIR}/rtp_text.cpp tovrek-rtp)
