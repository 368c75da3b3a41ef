#pragma once
// Errors as values. Every fallible operation in this program returns
// Result<T>: either its value or an Error that carries the whole text meant
// for the caller (and, when it came from the operating system, the errno).

#include <expected>
#include <string>
#include <utility>

namespace vm {

struct Error {
  // The complete error text. Callers either pass it on unchanged or embed it
  // in a text of their own.
  std::string message;
  // errno of the failed system call, or 0 when the error is not the
  // operating system's.
  int os_code = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error{std::move(message), os_code});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace vm

// Propagates the error of a Result expression, else yields nothing.
#define VM_TRY_VOID(expr)                                   \
  do {                                                      \
    auto vm_try_result_ = (expr);                           \
    if (!vm_try_result_) return ::vm::fail(std::move(vm_try_result_).error()); \
  } while (0)
