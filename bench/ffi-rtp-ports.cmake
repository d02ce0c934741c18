# Answered calls with stack-run media on ports from the stack's pool: what a
# reserve, an idle poll and a call's end cost beside the calls alive, and an
# INVITE burst answered with stack media.
tovrek_benchmark(ffi-rtp-ports ${CMAKE_CURRENT_LIST_DIR}/ffi_rtp_ports.cpp tovrek-ffi)
