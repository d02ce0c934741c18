# One application-mode local-conference tick through the C ABI against its
# member count, beside the n-way mixer alone on the same frames.
tovrek_benchmark(ffi-conference ${CMAKE_CURRENT_LIST_DIR}/ffi_conference.cpp tovrek-ffi)
