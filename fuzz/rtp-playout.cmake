tovrek_fuzz_target(rtp_playout ${CMAKE_CURRENT_SOURCE_DIR}/rtp_playout.cpp tovrek-rtp)
