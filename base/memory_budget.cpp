/*
 * Estimates how many bytes a new allocation may take from /proc/meminfo, /proc/self/statm and the
 * process's resource limits, and turns a shortfall into a one-line message. Each source that can't
 * be read drops out of the estimate or counts as zero use, so missing data never causes a refusal.
 * Nothing is cached or reserved: each call reads the figures afresh.
 */
#include "base/memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace kub {
namespace {

// A "Key: value kB" line of /proc/meminfo, in bytes; 0 when missing.
uint64_t meminfo_bytes(const char* key) {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f)
    return 0;
  char line[256];
  uint64_t value = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      unsigned long long kb = 0;
      if (std::sscanf(line + n + 1, "%llu", &kb) == 1)
        value = static_cast<uint64_t>(kb) * 1024;
      break;
    }
  std::fclose(f);
  return value;
}

// Virtual size and data size of this process in bytes (0 when unknown).
void process_sizes(uint64_t& vm, uint64_t& data) {
  vm = data = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return;
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, d = 0;
  if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &d) == 6) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // statm counts pages, not bytes: 1000 pages of 4096 bytes give 4096000.
    vm = size * page;
    data = d * page;
  }
  std::fclose(f);
}

// No limit, or a failed query, yields the maximum so that it drops out of the caller's std::min;
// use at or above the limit yields 0 instead of wrapping around.
uint64_t left_under(int resource, uint64_t used) {
  struct rlimit r {};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<uint64_t>::max();
  const uint64_t limit = static_cast<uint64_t>(r.rlim_cur);
  return limit > used ? limit - used : 0;
}

} // namespace

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0)
    return meminfo_bytes("MemTotal");
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t available_memory_bytes() {
  uint64_t best = meminfo_bytes("MemAvailable");
  // Zero means unknown here; left as it is, it would win every std::min below.
  if (best == 0)
    best = std::numeric_limits<uint64_t>::max();
  uint64_t vm = 0, data = 0;
  process_sizes(vm, data);
  best = std::min(best, left_under(RLIMIT_AS, vm));
  best = std::min(best, left_under(RLIMIT_DATA, data));
  return best;
}

std::string memory_text(uint64_t bytes) {
  char text[64];
  const double b = static_cast<double>(bytes);
  if (bytes >= (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f GB", b / (1024.0 * 1024.0 * 1024.0));
  else if (bytes >= (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MB", b / (1024.0 * 1024.0));
  else
    std::snprintf(text, sizeof text, "%llu kB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  return text;
}

std::string memory_shortage(const std::string& what, uint64_t need) {
  const uint64_t have = available_memory_bytes();
  // An exact fit passes.
  if (need <= have)
    return {};
  return what + " needs " + memory_text(need) + " of memory, " + memory_text(have) + " is available";
}

} // namespace kub
