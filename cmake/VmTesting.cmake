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
endif()

function(vm_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VM_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_output=xml:${VM_TEST_REPORTS}/${T_NAME}.xml)
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "VM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
