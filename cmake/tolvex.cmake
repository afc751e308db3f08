# Helpers that every folder uses: one folder, one library; tests beside the code.

set(TOLVEX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# tolvex_library(<name> SRCS <files...> DEPS <targets...>)
# A static library of one folder. Headers are included from the project root
# ("base/context.h"), so every library exposes the root as its include directory.
function(tolvex_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${TOLVEX_WARNINGS})
  target_compile_definitions(${name} PUBLIC SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_DEBUG SPDLOG_FMT_EXTERNAL)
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
endfunction()

# Adds every listed subdirectory that exists, so folders can appear one by one.
function(tolvex_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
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
