tovrek_benchmark(nat_ice_checks ${CMAKE_CURRENT_SOURCE_DIR}/nat_ice_checks.cpp tovrek-nat)
