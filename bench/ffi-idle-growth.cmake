tovrek_benchmark(ffi-idle-growth ${CMAKE_CURRENT_LIST_DIR}/ffi_idle_growth.cpp tovrek-ffi)
