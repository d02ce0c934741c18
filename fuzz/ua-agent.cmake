# tovrek-ua: the agent's input entry over every kind of transport input.
tovrek_fuzz_target(ua_agent_receive ${CMAKE_CURRENT_LIST_DIR}/ua_agent_receive.cpp tovrek-ua)
