tovrek_benchmark(nat_ice_timer ${CMAKE_CURRENT_SOURCE_DIR}/nat_ice_timer.cpp tovrek-nat)
