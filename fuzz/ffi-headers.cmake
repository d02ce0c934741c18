tovrek_fuzz_target(ffi_headers ${CMAKE_CURRENT_LIST_DIR}/ffi_headers.cpp tovrek-ffi)
