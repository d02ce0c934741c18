tovrek_benchmark(ffi-signalling ${CMAKE_CURRENT_LIST_DIR}/ffi_signalling.cpp tovrek-ffi)
