tovrek_benchmark(audio_engine ${CMAKE_CURRENT_SOURCE_DIR}/audio_engine.cpp tovrek-audio)
