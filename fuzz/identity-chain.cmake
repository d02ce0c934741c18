tovrek_fuzz_target(identity_certificates ${CMAKE_CURRENT_LIST_DIR}/identity_certificates.cpp tovrek-identity)
tovrek_fuzz_target(identity_verify ${CMAKE_CURRENT_LIST_DIR}/identity_verify.cpp tovrek-identity)
