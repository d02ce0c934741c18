tovrek_fuzz_target(diag_redact ${CMAKE_CURRENT_LIST_DIR}/diag_redact.cpp tovrek-diag)
