tovrek_fuzz_target(ffi_media_receive ${CMAKE_CURRENT_LIST_DIR}/ffi_media_receive.cpp tovrek-ffi)
