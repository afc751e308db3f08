# Helpers that every folder uses: one folder, one library; tests beside the code.

set(TOLVEX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# GCC 12 at -O3 reports impossible std::string copy sizes in inlined library code (false
# positives of -Wstringop-overflow, -Warray-bounds, -Wrestrict); with warnings as errors they
# would break Release builds. Other builds keep the warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TOLVEX_WARNINGS
       $<$<CONFIG:Release>:-Wno-stringop-overflow> $<$<CONFIG:Release>:-Wno-array-bounds>
       $<$<CONFIG:Release>:-Wno-restrict>)
endif()
# Every unit of ours is compiled with the definitions that Debian's spdlog and fmt targets carry,
# whether it links them or not, so that all units can share one precompiled header.
set(TOLVEX_DEFINITIONS SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_DEBUG SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB
  SPDLOG_COMPILED_LIB FMT_SHARED)

# Precompiled headers. The standard, JSON, fmt/spdlog and absl headers cost most of the time of
# a unit; they are compiled once per build into the two targets below, and every library,
# program, benchmark and test of ours reuses one of them (REUSE_FROM needs the same compile
# options and definitions, hence the shared lists). Set TOLVEX_PCH=OFF to compile without.
option(TOLVEX_PCH "reuse precompiled standard and third-party headers" ON)
if(TOLVEX_PCH)
  add_library(tolvex_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cc)
  target_compile_options(tolvex_pch PRIVATE ${TOLVEX_WARNINGS})
  target_compile_definitions(tolvex_pch PUBLIC ${TOLVEX_DEFINITIONS})
  target_precompile_headers(tolvex_pch PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/pch.h>)

  add_library(tolvex_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cc)
  target_link_libraries(tolvex_test_pch PRIVATE GTest::gmock)
  target_compile_options(tolvex_test_pch PRIVATE ${TOLVEX_WARNINGS})
  target_compile_definitions(tolvex_test_pch PUBLIC ${TOLVEX_DEFINITIONS})
  target_include_directories(tolvex_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch)
  target_precompile_headers(tolvex_test_pch PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.h>)
endif()

# tolvex_use_pch(<target> <pch target>): compile <target> with the precompiled header of
# <pch target>.
function(tolvex_use_pch target pch)
  if(TOLVEX_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_definitions(${target} PRIVATE ${TOLVEX_DEFINITIONS})
  endif()
endfunction()

# tolvex_library(<name> SRCS <files...> DEPS <targets...>)
# A static library of one folder. Headers are included from the project root
# ("base/context.h"), so every library exposes the root as its include directory.
function(tolvex_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${TOLVEX_WARNINGS})
  target_compile_definitions(${name} PUBLIC ${TOLVEX_DEFINITIONS})
  tolvex_use_pch(${name} tolvex_pch)
endfunction()

# tolvex_test(<name> SRCS <files...> DEPS <targets...> [LABELS <labels...>])
# A GoogleTest program registered with CTest. Labels: "unit" by default; "tsan" marks the
# tests that CI also runs under ThreadSanitizer; "e2e" the end-to-end tests.
function(tolvex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TOLVEX_WARNINGS})
  tolvex_use_pch(${name} tolvex_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  foreach(label ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY TOLVEX_TESTS_${label} ${name})
  endforeach()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TOLVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOLVEX_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tolvex_benchmark(<name> SRCS <files...> DEPS <targets...>)
function(tolvex_benchmark name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${TOLVEX_WARNINGS})
  tolvex_use_pch(${name} tolvex_pch)
endfunction()

# Adds every listed subdirectory; a name without a CMakeLists.txt is an error, so a typo or a
# folder that was not committed fails the configure step instead of silently building less.
function(tolvex_subdirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "tolvex_subdirs: no ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Aggregate targets "tests_<label>" (tests_unit, tests_tsan, tests_e2e) that build only the
# test programs of one label; the sanitizer builds use them to skip everything else.
function(tolvex_test_targets)
  foreach(label unit tsan e2e)
    get_property(targets GLOBAL PROPERTY TOLVEX_TESTS_${label})
    add_custom_target(tests_${label})
    if(targets)
      add_dependencies(tests_${label} ${targets})
    endif()
  endforeach()
endfunction()

# tolvex_grpc_proto_library(<name> PROTOS <files...> [DEPS <targets...>])
# A library of the C++ code that protoc and grpc_cpp_plugin generate at build time from the
# listed .proto files of the current folder (imports resolve in that folder and in protobuf's
# own include directory). Headers are included as "<folder>/<file>.pb.h" or ".grpc.pb.h" from
# the project root. Generated code is compiled once, here, without our warning flags.
function(tolvex_grpc_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(stem ${proto} NAME_WE)
    set(generated ${out}/${stem}.pb.cc ${out}/${stem}.pb.h ${out}/${stem}.grpc.pb.cc
      ${out}/${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND protobuf::protoc
      ARGS --proto_path=${CMAKE_CURRENT_SOURCE_DIR} --proto_path=${Protobuf_INCLUDE_DIRS}
           --cpp_out=${out} --grpc_out=${out}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
           ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "protoc ${proto}"
      VERBATIM)
    set_source_files_properties(${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc
      PROPERTIES COMPILE_OPTIONS "-w")
    list(APPEND srcs ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC gRPC::grpc++ protobuf::libprotobuf ${ARG_DEPS})
endfunction()

# libFuzzer harnesses (fuzz/). They build only with Clang in the address sanitizer build, where
# each harness links libFuzzer (-fsanitize=fuzzer) and the libraries stay as they are: enough to
# replay a corpus. TOLVEX_FUZZ_COVERAGE, for the fuzzing build of scripts/fuzz.sh alone, also
# instruments every unit (-fsanitize=fuzzer-no-link) so that libFuzzer sees the coverage of the
# code under test.
option(TOLVEX_FUZZ_COVERAGE "instrument every unit for libFuzzer (scripts/fuzz.sh's build)" OFF)
set(TOLVEX_FUZZ_ENABLED OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TOLVEX_SANITIZE STREQUAL "address")
  set(TOLVEX_FUZZ_ENABLED ON)
endif()
if(TOLVEX_FUZZ_COVERAGE)
  if(NOT TOLVEX_FUZZ_ENABLED)
    message(FATAL_ERROR "TOLVEX_FUZZ_COVERAGE needs Clang and TOLVEX_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The precompiled headers were declared above; they must be built with the same options.
  if(TOLVEX_PCH)
    target_compile_options(tolvex_pch PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(tolvex_test_pch PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()

# tolvex_fuzz(<name> SRCS <files...> DEPS <targets...>)
# The harness <name>_fuzz and the test fuzz_<name> (label "fuzz"), which runs the harness once
# on every file of its seed corpus corpus/<name>/ beside the CMakeLists.txt (-runs=0: no
# fuzzing, seconds). Declares nothing unless TOLVEX_FUZZ_ENABLED.
function(tolvex_fuzz name)
  if(NOT TOLVEX_FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "tolvex_fuzz: no seed corpus ${corpus}")
  endif()
  add_executable(${name}_fuzz ${ARG_SRCS})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS} tolvex_fuzz_util)
  target_compile_options(${name}_fuzz PRIVATE ${TOLVEX_WARNINGS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  tolvex_use_pch(${name}_fuzz tolvex_pch)
  add_test(NAME fuzz_${name}
    COMMAND ${name}_fuzz -runs=0 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY TOLVEX_FUZZERS ${name}_fuzz)
endfunction()
