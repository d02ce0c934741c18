tovrek_fuzz_target(media_g729_encoder ${CMAKE_CURRENT_SOURCE_DIR}/media_g729_encoder.cpp tovrek-media)
