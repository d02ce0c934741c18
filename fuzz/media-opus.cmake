tovrek_fuzz_target(media_opus_fec ${CMAKE_CURRENT_LIST_DIR}/media_opus_fec.cpp tovrek-media)
