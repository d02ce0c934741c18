# Reference tables of the codecs (ITU data), beside the repository by default.
set(TOVREK_DATA_DIR "${PROJECT_SOURCE_DIR}/../shared/data" CACHE PATH "Directory of the ITU reference tables")

# tovrek_unity(TARGET)
# Compiles a target's C++ sources in batches of about TOVREK_UNITY_BATCH files,
# each batch one translation unit, so the headers every file shares (the standard
# library, fmt, tl::expected, GoogleTest) are parsed, and their templates
# instantiated and compiled, once a batch instead of once a file: batches of 32
# cost less than half the CPU of batches of 8. A file goes into a batch chosen
# from a hash of its path, so a new file changes one batch only. The batches
# include the files by their path from the top of the checkout, which keeps
# ccache's hits across checkouts. Files that set their own compile definitions
# or options compile alone. Every target's files compile as one unit, in any
# order, so any batch size works: that holds while no two files of a target
# define the same file-local name, so a file-local helper takes a name of its
# own (kInviteSdp, not kSdp), and identical copies fold into one header. A file
# can be kept out of the batches, before the component's tovrek_component():
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Hot paths are kept out so: in a batch of many files GCC's inliner reaches its
# growth limits and leaves small helpers (string_view members, byte tests) as
# calls, so a hot file compiled in a batch runs markedly slower than alone.
# -DTOVREK_UNITY=OFF compiles every file alone.
function(tovrek_unity target)
  if(NOT TOVREK_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched)
  set(kept)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE)
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    if(path MATCHES "\\.cpp$" AND inside AND NOT alone AND NOT defs AND NOT opts)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # A power of two of batches, so they split again only when the count doubles.
  math(EXPR wanted "(${count} + ${TOVREK_UNITY_BATCH} - 1) / ${TOVREK_UNITY_BATCH}")
  set(batches 1)
  while(batches LESS wanted)
    math(EXPR batches "${batches} * 2")
  endwhile()
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    string(MD5 hash ${rel})
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR batch "0x${hash} % ${batches}")
    string(APPEND text_${batch} "#include \"${rel}\"\n")
  endforeach()
  set(units)
  math(EXPR last "${batches} - 1")
  foreach(batch RANGE ${last})
    if(DEFINED text_${batch})
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}/${batch}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text_${batch}}")
      list(APPEND units ${unit})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
endfunction()

# tovrek_test_program(TARGET)
# A GoogleTest program, linked as a fixed-address executable: CTest starts one
# process per test, and a position-independent sanitizer program spends more
# than a second of CPU on each start relocating the millions of pointers in its
# sanitizer metadata. Its files compile in batches as a library's do
# (tovrek_unity); so file-local helpers in test files take names of their own,
# as in the libraries.
function(tovrek_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
  tovrek_unity(${target})
endfunction()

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
    tovrek_unity(${name})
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
      add_executable(${name}-tests ${tests} ${PROJECT_SOURCE_DIR}/testing/ci_no_skips.cpp)
      tovrek_test_program(${name}-tests)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} tovrek-testing GTest::gtest GTest::gmock GTest::gtest_main)
      # Listing the tests of a large sanitizer build on a loaded machine takes
      # far longer than CTest's default 5 s.
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()

# tovrek_fuzz_target(NAME SOURCE LIBS...)
# Under clang with TOVREK_FUZZ the target is a libFuzzer binary. Otherwise the
# target joins the one replay program (tovrek_replay_program), under a name of
# its own, and CTest runs it over the seed corpus in fuzz/corpus/NAME: one link
# of a sanitizer program in place of one per target.
function(tovrek_fuzz_target name source)
  set(libs ${ARGN})
  if(TOVREK_FUZZ)
    add_executable(fuzz-${name} ${source})
    target_link_libraries(fuzz-${name} PRIVATE ${libs})
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  elseif(TOVREK_TESTS)
    set_source_files_properties(${source} PROPERTIES
      COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=tovrek_replay_${name})
    set_property(GLOBAL APPEND PROPERTY TOVREK_REPLAY_NAMES ${name})
    set_property(GLOBAL APPEND PROPERTY TOVREK_REPLAY_SOURCES ${source})
    set_property(GLOBAL APPEND PROPERTY TOVREK_REPLAY_LIBS ${libs})
    add_test(NAME replay-${name} COMMAND fuzz-replay ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
endfunction()

# tovrek_replay_program()
# After every fuzz list: the replay program holding each target's entry, and
# the table that finds an entry by its target's name.
function(tovrek_replay_program)
  get_property(names GLOBAL PROPERTY TOVREK_REPLAY_NAMES)
  if(NOT names)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY TOVREK_REPLAY_SOURCES)
  get_property(libs GLOBAL PROPERTY TOVREK_REPLAY_LIBS)
  list(REMOVE_DUPLICATES libs)
  set(decls "")
  set(rows "")
  foreach(name ${names})
    string(APPEND decls "extern \"C\" int tovrek_replay_${name}(const uint8_t* data, size_t size);\n")
    string(APPEND rows "    {\"${name}\", tovrek_replay_${name}},\n")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/replay_table.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated by tovrek_replay_program: one entry per fuzz target.
#include \"fuzz/replay_targets.hpp\"

${decls}
std::span<const ReplayTarget> replay_targets() {
  static const ReplayTarget targets[] = {
${rows}  };
  return targets;
}
" @ONLY)
  add_executable(fuzz-replay ${sources} ${out} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(fuzz-replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(fuzz-replay PRIVATE -no-pie)
  target_link_libraries(fuzz-replay PRIVATE ${libs})
endfunction()

# tovrek_benchmark(NAME SOURCE LIBS...)
function(tovrek_benchmark name source)
  add_executable(bench-${name} ${source})
  target_link_libraries(bench-${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
endfunction()
