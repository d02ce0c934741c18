# tovrek-ua: what a received REFER asks, and the sipfrag lines of NOTIFYs.
tovrek_fuzz_target(ua_refer ${CMAKE_CURRENT_LIST_DIR}/ua_refer.cpp tovrek-ua)
