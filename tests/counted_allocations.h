// Every global allocation function of the test program that includes this, replaced by one that
// allocates through counted_allocation(size), which that program defines, and frees with
// std::free. All forms, the nothrow ones too: one left to the library (or to a
// sanitizer) would allocate in a way these deletes do not free. Include it in one file per
// program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// Allocates size bytes (at least one) with std::malloc, counting as the program likes.
void* counted_allocation(std::size_t size);

// clang links ThreadSanitizer's runtime in statically, with allocation functions of its own
// that these would clash with: there nothing is counted, and the checks that count skip.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVO_ALLOCATIONS_UNCOUNTED
#endif
#endif

#ifdef KIVO_ALLOCATIONS_UNCOUNTED
inline constexpr bool allocations_counted = false;
#else
inline constexpr bool allocations_counted = true;

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#endif
