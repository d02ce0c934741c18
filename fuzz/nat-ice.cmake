tovrek_fuzz_target(nat_ice_receive ${CMAKE_CURRENT_SOURCE_DIR}/nat_ice_receive.cpp tovrek-nat tovrek-testing)
