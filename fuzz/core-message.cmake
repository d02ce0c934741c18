tovrek_fuzz_target(core_message ${CMAKE_CURRENT_LIST_DIR}/core_message.cpp tovrek-core)
tovrek_fuzz_target(core_uri ${CMAKE_CURRENT_LIST_DIR}/core_uri.cpp tovrek-core)
tovrek_fuzz_target(core_framer ${CMAKE_CURRENT_LIST_DIR}/core_framer.cpp tovrek-core)
