tovrek_fuzz_target(ffi_arguments ${CMAKE_CURRENT_LIST_DIR}/ffi_arguments.cpp tovrek-ffi)
