# The real volume enumeration: mount table from libmount, labels, types and
# UUIDs from libblkid, sizes from statvfs, the removable flag from sysfs.
pkg_check_modules(VM_LIBMOUNT REQUIRED IMPORTED_TARGET mount)
pkg_check_modules(VM_LIBBLKID REQUIRED IMPORTED_TARGET blkid)

add_library(vm_volumes_posix
  posix/volumes_posix.cc
)
# Its error texts come from the POSIX layer's os_error.
target_link_libraries(vm_volumes_posix
  PUBLIC vm_platform
  PRIVATE vm_platform_posix PkgConfig::VM_LIBMOUNT PkgConfig::VM_LIBBLKID)

vm_add_test(NAME volumes_posix_test
  SOURCES posix/volumes_posix_test.cc
  LIBS vm_volumes_posix)
