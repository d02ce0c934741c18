# tovrek-rtp: RTCP datagrams and the RTP-layer SDP values.
tovrek_fuzz_target(rtp_rtcp ${CMAKE_CURRENT_LIST_DIR}/rtp_rtcp.cpp tovrek-rtp)
tovrek_fuzz_target(rtp_sdp_attributes ${CMAKE_CURRENT_LIST_DIR}/rtp_sdp_attributes.cpp tovrek-rtp)
