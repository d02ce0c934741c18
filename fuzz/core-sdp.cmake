tovrek_fuzz_target(core_sdp ${CMAKE_CURRENT_SOURCE_DIR}/core_sdp.cpp tovrek-core)
tovrek_fuzz_target(core_sdp_crypto ${CMAKE_CURRENT_SOURCE_DIR}/core_sdp_crypto.cpp tovrek-core)
