# Received payloads of the sample codecs and comfort noise.
tovrek_fuzz_target(media_cn_payload ${CMAKE_CURRENT_SOURCE_DIR}/media_cn_payload.cpp tovrek-media)
tovrek_fuzz_target(media_sample_decoders ${CMAKE_CURRENT_SOURCE_DIR}/media_sample_decoders.cpp tovrek-media)
