// Load: several ryx-batch processes tracking 1,000,000 seeds on the phantom at once, as a cohort run
// does. One run alone first gives the reference: its lines, wall time and peak resident size. Then
// `count` runs start together: every one must exit 0 with the same lines byte for byte, none may need
// more than 10 % + 16 MB above the reference peak, and together they must fit the memory the machine
// had available.
//   kub_load_batch_parallel RYX_BATCH [count=8] [seeds=1000000] [threads=2]
// KUB_LOAD_KEEP=1 keeps the phantom file and the lines for a look afterwards.

#include "dti/dti_data.h"
#include "formats/dti_file.h"
#include "phantom/phantom.h"
#include "base/console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; spawn passes it on so the children inherit the
// environment.
extern char** environ;

namespace {

// The defaults describe a run that never started: status −1 is no exit code, so such a run counts
// as failed without special handling.
struct Run {
  pid_t pid = -1;
  int status = -1;
  double seconds = 0;
  double peak_mb = 0;
  std::chrono::steady_clock::time_point start;
};

// Starts args[0] as a path, without a PATH search, and returns its pid or −1. The pointers in argv
// borrow from args, which has to outlive the call.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; standard error stays shared, so a child's error messages
  // remain visible.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until this one child ends. wait4 reports the usage of that child alone, where
// RUSAGE_CHILDREN would give the largest peak among all children reaped so far.
void reap(Run& r) {
  int status = 0;
  rusage u{};
  if (wait4(r.pid, &status, 0, &u) == r.pid) {
    // A run killed by a signal gets 128 plus its number, as in a shell: SIGKILL gives 137. Linux
    // reports ru_maxrss in KB, hence the division below.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
  r.pid = -1;
}

// A file that cannot be opened yields an empty string, which never equals a non-empty reference.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns 0 when the figure cannot be read, and main then skips the check against the machine's
// memory.
int64_t mem_available_kb() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  int64_t value = 0;
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:")
      return value;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kub_load_batch_parallel RYX_BATCH [count=8] [seeds=1000000] [threads=2]\n");
    return 2;
  }
  const std::string batch = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string seeds = argc > 3 ? argv[3] : "1000000";
  const std::string threads = argc > 4 ? argv[4] : "2";
  kub::set_console_sink([](const char*, void*) {}, nullptr);

  // mkdtemp writes the final name into this array, so it must be writable and not a string
  // literal.
  char dir_template[] = "/tmp/kub_load_batch_XXXXXX";
  if (!mkdtemp(dir_template)) {
    std::fprintf(stderr, "load: no temporary directory\n");
    return 2;
  }
  const std::string dir = dir_template;
  PhantomOptions opt; // 128 x 128 x 60, 1 + 30 channels
  // The seed stays at its default, and all runs read the same file written below.
  opt.noise_sigma = 0.02f;
  kub::RawVolumePtr volume{kub_make_phantom(opt, nullptr)};
  kub::DtiDataPtr dti{KUBdti_NewDiffusionTensorImageData(volume.get(), 1 + opt.num_directions)};
  if (!volume || !dti) {
    std::fprintf(stderr, "load: no phantom\n");
    return 2;
  }
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti.get(), 1 + opt.num_directions);
  dti->voxel_size = 1.0f;
  const std::string input = dir + "/phantom.dti";
  if (write_dti_file(dti.get(), input.c_str()) != 0) {
    std::fprintf(stderr, "load: cannot write %s\n", input.c_str());
    return 2;
  }
  // Run 0 is the reference and 1 to count are the concurrent ones. Only the output path depends on
  // k, so runs do not overwrite each other and their lines can be compared byte for byte.
  auto args = [&](int k) {
    return std::vector<std::string>{batch,
                                    "track",
                                    input,
                                    "--out",
                                    dir + "/lines_" + std::to_string(k) + ".tck",
                                    "--seed-sphere",
                                    "64,64,30,60",
                                    "--seeds",
                                    seeds,
                                    "--threads",
                                    threads,
                                    "--quiet"};
  };

  int status = 0;
  Run alone;
  alone.start = std::chrono::steady_clock::now();
  alone.pid = spawn(args(0));
  if (alone.pid < 0) {
    std::fprintf(stderr, "load: cannot start %s\n", batch.c_str());
    return 2;
  }
  reap(alone);
  const std::string reference = contents(dir + "/lines_0.tck");
  std::printf("ryx-batch track, %s seeds, %s threads, alone: %.1f s, peak RSS %.0f MB, %.1f MB of lines (exit %d)\n",
              seeds.c_str(),
              threads.c_str(),
              alone.seconds,
              alone.peak_mb,
              static_cast<double>(reference.size()) / 1048576.0,
              alone.status);
  // The concurrent runs still follow after a failure here, but status stays 1 to the end.
  if (alone.status != 0 || reference.empty()) {
    std::printf("  FAIL: the reference run failed\n");
    status = 1;
  }

  // Read after the lone run has been reaped and before the group starts, so neither counts against
  // the available memory.
  const int64_t available_kb = mem_available_kb();
  std::vector<Run> runs(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    runs[static_cast<size_t>(k)].start = std::chrono::steady_clock::now();
    // All runs are started before the first is waited for; reaping inside this loop would run them
    // one after another.
    runs[static_cast<size_t>(k)].pid = spawn(args(k + 1));
  }
  double slowest = 0, worst_mb = 0, total_mb = 0;
  int ok = 0, same = 0;
  // Reaped in start order, so a run that finished early is timed until its turn comes. The maximum
  // still holds: if run 0 takes 60 s and run 1, started just after, takes 40 s, run 1 reads almost
  // 60 but not more than run 0.
  for (int k = 0; k < count; ++k) {
    Run& r = runs[static_cast<size_t>(k)];
    if (r.pid > 0)
      reap(r);
    slowest = std::max(slowest, r.seconds);
    worst_mb = std::max(worst_mb, r.peak_mb);
    total_mb += r.peak_mb;
    ok += r.status == 0;
    // A run that did not start left no file, so it fails this comparison as well as the exit
    // status.
    same += contents(dir + "/lines_" + std::to_string(k + 1) + ".tck") == reference;
  }
  // A reference peak of 200 MB allows 236 MB; the fixed 16 MB keeps small runs from failing on
  // ordinary variation.
  const double allowed_mb = alone.peak_mb * 1.10 + 16.0;
  std::printf("  %d at once: slowest %.1f s, %d exited 0, %d with the reference lines; peak RSS at most %.0f MB "
              "(allowed %.0f), %.0f MB together (%.0f MB were available)\n",
              count,
              slowest,
              ok,
              same,
              worst_mb,
              allowed_mb,
              total_mb,
              static_cast<double>(available_kb) / 1024.0);
  if (ok != count || same != count) {
    std::printf("  FAIL: a concurrent run failed or wrote other lines\n");
    status = 1;
  }
  if (worst_mb > allowed_mb) {
    std::printf("  FAIL: a concurrent run needed more memory than the run alone\n");
    status = 1;
  }
  // Compared in KB. The sum is a cautious estimate, since the peaks need not coincide and pages
  // shared between the processes are counted once per run.
  if (available_kb > 0 && total_mb * 1024.0 > static_cast<double>(available_kb)) {
    std::printf("  FAIL: together the runs needed more than the machine had available\n");
    status = 1;
  }
  // With an error code, remove_all reports a failed cleanup there instead of throwing, so the
  // verdict still gets out.
  std::error_code ec;
  if (std::getenv("KUB_LOAD_KEEP"))
    std::printf("  kept %s\n", dir.c_str());
  else
    std::filesystem::remove_all(dir, ec);
  if (status == 0)
    std::printf("  ok\n");
  // 0 means every check held and 1 that one failed; the setup errors above return 2.
  return status;
}
