# One local-conference tick against its member count, and the recording tap per
# frame, each beside the bare codec and mixer work of the same frames.
tovrek_benchmark(media_conference ${CMAKE_CURRENT_LIST_DIR}/media_conference.cpp tovrek)
