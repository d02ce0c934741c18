tovrek_benchmark(ffi-poll ${CMAKE_CURRENT_LIST_DIR}/ffi_poll.cpp tovrek-ffi)
