# tovrek-ua: the XML reader and the readers of event bodies.
tovrek_fuzz_target(ua_xml_reader ${CMAKE_CURRENT_SOURCE_DIR}/ua_xml_reader.cpp tovrek-ua)
tovrek_fuzz_target(ua_pidf ${CMAKE_CURRENT_SOURCE_DIR}/ua_pidf.cpp tovrek-ua)
tovrek_fuzz_target(ua_message_summary ${CMAKE_CURRENT_SOURCE_DIR}/ua_message_summary.cpp tovrek-ua)
tovrek_fuzz_target(ua_dialog_info ${CMAKE_CURRENT_SOURCE_DIR}/ua_dialog_info.cpp tovrek-ua)
tovrek_fuzz_target(ua_conference_info ${CMAKE_CURRENT_SOURCE_DIR}/ua_conference_info.cpp tovrek-ua)
tovrek_fuzz_target(ua_recording_metadata ${CMAKE_CURRENT_SOURCE_DIR}/ua_recording_metadata.cpp tovrek-ua)
