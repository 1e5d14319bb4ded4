// Replaces every form of the global operator new and delete: each new counts
// one allocation on its thread, then takes the memory from malloc.
#include "thread_allocations.h"

#include <cstdlib>
#include <new>

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
thread_local size_t t_allocations = 0;

void* allocate(size_t n)
{
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1))
    return p;
  throw std::bad_alloc();
}

void* allocateAligned(size_t n, std::align_val_t al)
{
  ++t_allocations;
  size_t a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a))
    return p;
  throw std::bad_alloc();
}
}  // namespace

size_t tessera_test::threadAllocations()
{
  return t_allocations;
}

void* operator new(size_t n)
{
  return allocate(n);
}
void* operator new[](size_t n)
{
  return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t al)
{
  return allocateAligned(n, al);
}
void* operator new[](size_t n, std::align_val_t al)
{
  return allocateAligned(n, al);
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete[](void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
  std::free(p);
}
