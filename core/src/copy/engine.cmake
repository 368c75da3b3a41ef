# The ordered copy engine: plan and checks, per-file copy and verification.
find_package(Threads REQUIRED)
add_library(vm_copy_engine
  block_hasher.cc
  copy_files.cc
  prepare_copy.cc
)
target_link_libraries(vm_copy_engine
  PUBLIC vm_copy vm_paths vm_drives vm_platform
  PRIVATE vm_volumes_posix Threads::Threads)

vm_add_test(NAME copy_engine_test
  SOURCES
    block_hasher_test.cc
    copy_files_test.cc
    prepare_copy_test.cc
  LIBS vm_copy_engine vm_platform_testing)

# The copy killed with SIGKILL at random moments (a child process per run).
vm_add_test(NAME copy_kill_test
  SOURCES copy_kill_test.cc
  LIBS vm_copy_engine vm_platform_testing)
