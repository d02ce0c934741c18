tovrek_fuzz_target(ffi_signalling ${CMAKE_CURRENT_LIST_DIR}/ffi_signalling.cpp tovrek-ffi)
