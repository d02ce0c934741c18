tovrek_benchmark(identity-passport ${CMAKE_CURRENT_LIST_DIR}/identity_passport.cpp tovrek-identity)
