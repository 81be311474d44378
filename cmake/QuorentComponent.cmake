# quorent_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# One static library per component folder: include/ is its public interface,
# src/ (recursively) its implementation, tests/*_test.cpp its GoogleTest suite.
function(quorent_component name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()

  if(QUORENT_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                           PROPERTIES TIMEOUT 120 LABELS ${name})
    endif()
  endif()
endfunction()

# quorent_fuzzer(<target> <source> <library> [CORPUS dir])
#
# A libFuzzer program over one component (QUORENT_FUZZ builds only; libFuzzer needs
# clang, so configure a separate build folder with CC=clang-16 CXX=clang++-16). The library
# gets coverage instrumentation so the fuzzer can steer into it. Every program joins
# the `fuzzers` target and the list scripts/fuzz runs, with its seed corpus
# (fuzz/corpus beside the component unless CORPUS names another folder).
function(quorent_fuzzer name source library)
  cmake_parse_arguments(F "" "CORPUS" "" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS fuzz/corpus)
  endif()
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${library})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY QUORENT_FUZZER_LINES
               "$<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
endfunction()

# Writes <build>/fuzzers.txt: one line per fuzzing program, its path and its seeds.
function(quorent_write_fuzzer_list)
  get_property(lines GLOBAL PROPERTY QUORENT_FUZZER_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()
