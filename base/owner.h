#pragma once
// One owner for the records the C-style layers make and release: kub::Owner<T, &release> is a
// unique_ptr whose deleter calls release(p) (never with nullptr).

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kub {

template <auto Release> struct Releaser {
  template <class T> void operator()(T* p) const noexcept { Release(p); }
};

template <class T, auto Release> using Owner = std::unique_ptr<T, Releaser<Release>>;

inline void close_file(std::FILE* f) noexcept { std::fclose(f); }
inline void free_memory(void* p) noexcept { std::free(p); }

using FilePtr = Owner<std::FILE, &close_file>;         // closed with fclose
template <class T> using MallocPtr = Owner<T, &free_memory>; // released with free

} // namespace kub
