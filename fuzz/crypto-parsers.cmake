tovrek_fuzz_target(crypto_ecdsa_der ${CMAKE_CURRENT_LIST_DIR}/crypto_ecdsa_der.cpp tovrek-crypto)
tovrek_fuzz_target(crypto_sec1_point ${CMAKE_CURRENT_LIST_DIR}/crypto_sec1_point.cpp tovrek-crypto)
