# tovrek-rtp: received real-time text.
tovrek_fuzz_target(rtp_text_receive ${CMAKE_CURRENT_LIST_DIR}/rtp_text_receive.cpp tovrek-rtp)
