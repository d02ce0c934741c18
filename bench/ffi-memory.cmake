# Heap per idle account, subscription, call and media session, set up
# through the exports.
tovrek_benchmark(ffi-memory ${CMAKE_CURRENT_LIST_DIR}/ffi_memory.cpp tovrek-ffi)
