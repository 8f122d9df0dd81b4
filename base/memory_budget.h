#pragma once
// What the machine and the process limits leave for a new allocation, so that work whose estimate does
// not fit is refused with one line saying how much it needs instead of dying half-way.

#include <cstdint>
#include <string>

namespace kub {

// Physical memory of the machine in bytes (0 when unknown).
uint64_t physical_memory_bytes();
// Bytes this process can still take: the smaller of the memory the kernel reports available and what
// the address-space and data limits (ulimit -v / -d) leave beyond the current size. UINT64_MAX when
// nothing is known.
uint64_t available_memory_bytes();
// "1.9 GB", "230.4 MB", "12 kB".
std::string memory_text(uint64_t bytes);
// Empty when need fits in what is available; otherwise "<what> needs <n> of memory, <m> is available".
std::string memory_shortage(const std::string& what, uint64_t need);

} // namespace kub
