# vm_add_test(NAME name SOURCES a_test.cc ... LIBS lib ...)
# Builds one GoogleTest executable and registers it with CTest as one test
# that runs all of its cases in one process: under the sanitizers a process
# start costs more than most cases. Each run writes GoogleTest's own report,
# case by case, to VM_TEST_REPORTS/name.xml, which the test command counts.
# One case: `name --gtest_filter=Suite.Case` (run from the build folder with
# VM_SOURCE_DIR set to the source folder, as CTest does).
if(VM_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  set(VM_TEST_REPORTS ${CMAKE_BINARY_DIR}/test-reports CACHE INTERNAL "")

  # The headers every test file reads, compiled once (with the templates
  # they instantiate) and shared by all test programs: parsing GoogleTest
  # and nlohmann/json and instantiating them again costs a test file most
  # of its build time.
  add_library(vm_test_headers STATIC ${CMAKE_CURRENT_LIST_DIR}/test_headers.cc)
  target_link_libraries(vm_test_headers PUBLIC GTest::gtest GTest::gmock nlohmann_json::nlohmann_json fmt::fmt)
  # Some test programs use GTK, whose flags bring -pthread; a precompiled
  # header serves only files built with the same thread setting.
  target_compile_options(vm_test_headers PUBLIC -pthread)
  target_precompile_headers(vm_test_headers PRIVATE
    ${VM_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
endif()

function(vm_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VM_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vm_test_headers GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${T_NAME} REUSE_FROM vm_test_headers)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_output=xml:${VM_TEST_REPORTS}/${T_NAME}.xml)
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "VM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
