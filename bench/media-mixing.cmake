tovrek_benchmark(media-mixing ${CMAKE_CURRENT_LIST_DIR}/media_mixing.cpp tovrek-media tovrek-testing)
