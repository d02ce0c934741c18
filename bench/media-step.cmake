# One 20 ms step of a call's two pipelines beside the bare codec on the same frames.
tovrek_benchmark(media_step ${CMAKE_CURRENT_LIST_DIR}/media_step.cpp tovrek)
