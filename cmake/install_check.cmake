# Installs a built tree into a fresh prefix, checks what landed there, and
# builds and runs a host against it twice: as a CMake project through
# find_package(tovrek) and as one command line through pkg-config.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#         [-DLINK_FLAGS="-fsanitize=..."] -P install_check.cmake
# The library installed is the build's own; nothing is compiled but the host.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "install check: ${text}")
endfunction()

# Runs a command and fails with its output unless it exits 0; its standard
# output goes into `out` when given.
function(run)
  cmake_parse_arguments(ARG "" "OUT" "COMMAND;ENV" ${ARGN})
  set(command ${ARG_COMMAND})
  if(ARG_ENV)
    set(command ${CMAKE_COMMAND} -E env ${ARG_ENV} ${command})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    string(JOIN " " shown ${ARG_COMMAND})
    fail("${shown} exited ${rc}\n${stdout}${stderr}")
  endif()
  if(ARG_OUT)
    string(STRIP "${stdout}" stdout)
    set(${ARG_OUT} "${stdout}" PARENT_SCOPE)
  endif()
endfunction()

foreach(required BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER)
  if(NOT DEFINED ${required})
    fail("${required} is not set")
  endif()
endforeach()
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a host finds in the prefix.
foreach(path lib/libtovrek.so.1.2.0 lib/libtovrek.so.1 lib/libtovrek.so include/tovrek.h lib/pkgconfig/tovrek.pc
             lib/cmake/tovrek/tovrekConfig.cmake lib/cmake/tovrek/tovrekConfigVersion.cmake
             lib/cmake/tovrek/tovrekTargets.cmake)
  if(NOT EXISTS ${prefix}/${path})
    fail("${path} was not installed")
  endif()
endforeach()
foreach(link libtovrek.so.1 libtovrek.so)
  if(NOT IS_SYMLINK ${prefix}/lib/${link})
    fail("lib/${link} is not a link")
  endif()
endforeach()
run(COMMAND readelf -d ${prefix}/lib/libtovrek.so.1.2.0 OUT dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libtovrek\\.so\\.1\\]")
  fail("the library's SONAME is not libtovrek.so.1:\n${dynamic}")
endif()
# Nothing installed names the tree that built it or the checkout.
if(dynamic MATCHES "R(UN)?PATH")
  fail("the installed library keeps a search path:\n${dynamic}")
endif()
file(GLOB_RECURSE texts ${prefix}/*.cmake ${prefix}/*.pc ${prefix}/*.h)
get_filename_component(build_real ${BUILD_DIR} REALPATH)
get_filename_component(source_real ${SOURCE_DIR} REALPATH)
foreach(text ${texts})
  file(READ ${text} content)
  foreach(tree ${build_real} ${source_real})
    string(FIND "${content}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${text} names ${tree}")
    endif()
  endforeach()
endforeach()

# A CMake host: find_package and the imported target.
set(cmake_build ${WORK_DIR}/cmake-host)
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/install-check -B ${cmake_build} -G Ninja
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(COMMAND ${CMAKE_COMMAND} --build ${cmake_build})
run(COMMAND ${cmake_build}/consumer OUT said)
message(STATUS "find_package host: ${said}")

# A pkg-config host: one compiler line, its flags from pkg-config alone.
set(pc_env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig)
run(ENV ${pc_env} COMMAND pkg-config --modversion tovrek OUT version)
if(NOT version STREQUAL "1.2.0")
  fail("pkg-config --modversion tovrek is '${version}', not 1.2.0")
endif()
run(ENV ${pc_env} COMMAND pkg-config --cflags --libs tovrek OUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
set(pc_host ${WORK_DIR}/pkg-config-host)
run(COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -pedantic -Werror ${SOURCE_DIR}/cmake/install-check/consumer.c
    -o ${pc_host} ${flags} -Wl,-rpath,${prefix}/lib ${link_flags})
run(COMMAND ${pc_host} OUT said)
message(STATUS "pkg-config host: ${said}")
run(COMMAND ldd ${pc_host} OUT linked)
get_filename_component(prefix_real ${prefix} REALPATH)
if(NOT linked MATCHES "libtovrek\\.so\\.1 => [^\n]*/prefix/lib/libtovrek\\.so\\.1")
  fail("the host does not load the prefix's libtovrek.so.1:\n${linked}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
