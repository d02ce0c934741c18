tovrek_benchmark(nat_turn ${CMAKE_CURRENT_SOURCE_DIR}/nat_turn.cpp tovrek-nat tovrek-testing)
