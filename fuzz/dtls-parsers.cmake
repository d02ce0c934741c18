tovrek_fuzz_target(dtls_records ${CMAKE_CURRENT_LIST_DIR}/dtls_records.cpp tovrek-dtls)
tovrek_fuzz_target(dtls_handshake ${CMAKE_CURRENT_LIST_DIR}/dtls_handshake.cpp tovrek-dtls)
tovrek_fuzz_target(dtls_certificate ${CMAKE_CURRENT_LIST_DIR}/dtls_certificate.cpp tovrek-dtls)
