# tovrek-core: reading challenges into the challenge cache.
tovrek_fuzz_target(core_challenge ${CMAKE_CURRENT_LIST_DIR}/core_challenge.cpp tovrek-core)
