tovrek_benchmark(dtls_records ${CMAKE_CURRENT_LIST_DIR}/dtls_records.cpp tovrek-dtls)
