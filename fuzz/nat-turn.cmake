tovrek_fuzz_target(nat_turn_receive ${CMAKE_CURRENT_SOURCE_DIR}/nat_turn_receive.cpp tovrek-nat tovrek-testing)
tovrek_fuzz_target(nat_turn_stream ${CMAKE_CURRENT_SOURCE_DIR}/nat_turn_stream.cpp tovrek-nat)
