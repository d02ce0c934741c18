# tovrek-ua: the agent's input entry over every kind of transport input, and
# the DTMF INFO bodies it reads.
tovrek_fuzz_target(ua_agent_receive ${CMAKE_CURRENT_LIST_DIR}/ua_agent_receive.cpp tovrek-ua)
tovrek_fuzz_target(ua_dtmf_info ${CMAKE_CURRENT_LIST_DIR}/ua_dtmf_info.cpp tovrek-ua)
tovrek_fuzz_target(ua_registrar_response ${CMAKE_CURRENT_LIST_DIR}/ua_registrar_response.cpp tovrek-ua)
tovrek_fuzz_target(ua_registration_snapshot ${CMAKE_CURRENT_LIST_DIR}/ua_registration_snapshot.cpp tovrek-ua)
