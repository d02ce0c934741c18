tovrek_benchmark(diag-redact ${CMAKE_CURRENT_LIST_DIR}/diag_redact.cpp tovrek-diag)
