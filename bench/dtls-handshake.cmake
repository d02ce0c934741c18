tovrek_benchmark(dtls-handshake ${CMAKE_CURRENT_LIST_DIR}/dtls_handshake.cpp tovrek-dtls)
# libssl's DTLS 1.2 runs the same handshake beside it when it is there.
if(NOT TARGET OpenSSL::SSL)
  find_package(OpenSSL QUIET COMPONENTS SSL)
endif()
if(TARGET OpenSSL::SSL)
  target_link_libraries(bench-dtls-handshake PRIVATE OpenSSL::SSL)
  target_compile_definitions(bench-dtls-handshake PRIVATE TOVREK_HAVE_LIBSSL=1)
endif()
