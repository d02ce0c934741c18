tovrek_fuzz_target(media_g729_decoder ${CMAKE_CURRENT_SOURCE_DIR}/media_g729_decoder.cpp tovrek-media)
