# tovrek-core: the endpoint's receive entry over datagrams, stream chunks and timer passes.
tovrek_fuzz_target(core_endpoint_receive ${CMAKE_CURRENT_LIST_DIR}/core_endpoint_receive.cpp tovrek-core)
