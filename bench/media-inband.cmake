tovrek_benchmark(media-inband ${CMAKE_CURRENT_LIST_DIR}/media_inband.cpp tovrek-media)
