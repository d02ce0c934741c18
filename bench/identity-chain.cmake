tovrek_benchmark(identity-chain ${CMAKE_CURRENT_LIST_DIR}/identity_chain.cpp tovrek-identity)
