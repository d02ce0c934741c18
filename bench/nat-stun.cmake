tovrek_benchmark(nat_stun ${CMAKE_CURRENT_SOURCE_DIR}/nat_stun.cpp tovrek-nat)
