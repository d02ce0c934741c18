# tovrek-core: header readers, the authentication grammar and multipart bodies.
tovrek_fuzz_target(core_headers ${CMAKE_CURRENT_LIST_DIR}/core_headers.cpp tovrek-core)
tovrek_fuzz_target(core_auth ${CMAKE_CURRENT_LIST_DIR}/core_auth.cpp tovrek-core)
tovrek_fuzz_target(core_multipart ${CMAKE_CURRENT_LIST_DIR}/core_multipart.cpp tovrek-core)
