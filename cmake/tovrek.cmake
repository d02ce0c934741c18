# Reference tables of the codecs (ITU data), beside the repository by default.
set(TOVREK_DATA_DIR "${PROJECT_SOURCE_DIR}/../shared/data" CACHE PATH "Directory of the ITU reference tables")

# tovrek_component(NAME DEPS dep...)
# Builds one static library from every source under the component's directory
# except tests/, and one GoogleTest executable from tests/*.cpp when there are any,
# linked with the shared test support (testing/, added after every component).
function(tovrek_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${TL_EXPECTED_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${TL_EXPECTED_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TOVREK_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} tovrek-testing GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}-tests PRIVATE
        TOVREK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVREK_DATA_DIR="${TOVREK_DATA_DIR}")
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()

# tovrek_fuzz_target(NAME SOURCE LIBS...)
# Under clang with TOVREK_FUZZ the target is a libFuzzer binary; otherwise it is a
# replay program, run by CTest over the seed corpus in fuzz/corpus/NAME.
function(tovrek_fuzz_target name source)
  set(libs ${ARGN})
  if(TOVREK_FUZZ)
    add_executable(fuzz-${name} ${source})
    target_link_libraries(fuzz-${name} PRIVATE ${libs})
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  elseif(TOVREK_TESTS)
    add_executable(replay-${name} ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay-${name} PRIVATE ${libs})
    add_test(NAME replay-${name} COMMAND replay-${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
endfunction()

# tovrek_benchmark(NAME SOURCE LIBS...)
function(tovrek_benchmark name source)
  add_executable(bench-${name} ${source})
  target_link_libraries(bench-${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
endfunction()
