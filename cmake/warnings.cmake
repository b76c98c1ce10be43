# Warnings every target of ours gets; errors in CI.
add_library(ostrell_warnings INTERFACE)
target_compile_options(ostrell_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local
  -Wno-missing-field-initializers
  # GCC 12 misreads the coroutine frame allocator of Asio.
  -Wno-mismatched-new-delete)
if(OSTRELL_WERROR)
  target_compile_options(ostrell_warnings INTERFACE -Werror)
endif()
