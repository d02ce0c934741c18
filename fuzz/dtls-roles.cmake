tovrek_fuzz_target(dtls_roles ${CMAKE_CURRENT_LIST_DIR}/dtls_roles.cpp tovrek-dtls)
