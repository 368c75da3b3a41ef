# vm_add_test(NAME name SOURCES a_test.cc ... LIBS lib ...)
# Builds one GoogleTest executable and registers each of its tests with CTest.
if(VM_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(vm_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VM_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
