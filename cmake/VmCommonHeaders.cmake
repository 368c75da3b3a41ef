# The standard headers most of the program's files read. The test
# programs' shared header set (cmake/VmTesting.cmake) holds them too.
set(VM_COMMON_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <vector>)

# vm_share_common_headers(): with clang (the dev and fuzz presets), those
# headers are compiled once and shared by every library and program that has
# no shared header set yet. Parsing them again is most of the time of a file
# of the program. g++ (the release preset) compiles every file on its own.
function(vm_share_common_headers)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_library(vm_common_headers STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/common_headers.cc)
  target_precompile_headers(vm_common_headers PRIVATE ${VM_COMMON_HEADERS})
  # A precompiled header serves only files built with the same thread
  # setting, and GTK's flags bring -pthread to some of them.
  target_compile_options(vm_common_headers PRIVATE -pthread)

  set(directories ${PROJECT_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(imported ${target} IMPORTED)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR reused OR imported
         OR target STREQUAL "vm_common_headers" OR target STREQUAL "vm_test_headers")
        continue()
      endif()
      target_precompile_headers(${target} REUSE_FROM vm_common_headers)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
    endforeach()
  endwhile()
endfunction()
