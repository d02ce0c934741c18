tovrek_fuzz_target(ffi_receive_stun ${CMAKE_CURRENT_LIST_DIR}/ffi_receive_stun.cpp tovrek-ffi)
tovrek_fuzz_target(ffi_turn_receive ${CMAKE_CURRENT_LIST_DIR}/ffi_turn_receive.cpp tovrek-ffi)
