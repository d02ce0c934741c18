# tovrek-core: the transaction key readers over received messages.
tovrek_fuzz_target(core_endpoint_keys ${CMAKE_CURRENT_LIST_DIR}/core_endpoint_keys.cpp tovrek-core)
