tovrek_benchmark(crypto-packet ${CMAKE_CURRENT_LIST_DIR}/crypto_packet.cpp tovrek-crypto)
