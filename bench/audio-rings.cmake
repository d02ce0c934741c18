tovrek_benchmark(audio_rings ${CMAKE_CURRENT_SOURCE_DIR}/audio_rings.cpp tovrek-audio)
