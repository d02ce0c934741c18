# tovrek-rtp: the RTP header reader and SRTP/SRTCP unprotection.
tovrek_fuzz_target(rtp_header ${CMAKE_CURRENT_LIST_DIR}/rtp_header.cpp tovrek-rtp)
tovrek_fuzz_target(rtp_srtp_unprotect ${CMAKE_CURRENT_LIST_DIR}/rtp_srtp_unprotect.cpp tovrek-rtp)
