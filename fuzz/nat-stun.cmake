tovrek_fuzz_target(nat_stun_message ${CMAKE_CURRENT_SOURCE_DIR}/nat_stun_message.cpp tovrek-nat)
tovrek_fuzz_target(nat_stun_integrity ${CMAKE_CURRENT_SOURCE_DIR}/nat_stun_integrity.cpp tovrek-nat)
tovrek_fuzz_target(nat_candidate_line ${CMAKE_CURRENT_SOURCE_DIR}/nat_candidate_line.cpp tovrek-nat)
