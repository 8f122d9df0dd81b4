// ryx-batch commands: argument parsing, the console and the user as the batch tool sees them, the
// input readers and the commands themselves.

#include "cli/batch_commands.h"

#include "cli/batch_analysis.h"
#include "formats/track_formats.h"
#include "dti/computed_channels.h"
#include "dti/tensor.h"
#include "formats/dicom.h"
#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "formats/raw_volume_file.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>

namespace kub::cli {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char* const usage_text =
    "usage: ryx-batch COMMAND ...\n"
    "  info IN [--json]\n"
    "  convert IN OUT [--mpg MPG_FILE] [--voxel-size MM]      OUT: .dti .raw .nii .nii.gz\n"
    "  maps IN OUT_PREFIX [--threads N] [--raw OUT.raw]\n"
    "  track IN --study STUDY_FILE --out LINES.{tck,trk,trx,txt}\n"
    "  stats IN --study STUDY_FILE [--box OX OY OZ SX SY SZ] [--csv]\n"
    "  session IN.session --analyze --out DIR\n"
    "IN: DICOM directory, .nii/.nii.gz (+ .bval/.bvec beside it, or --bval F --bvec F, or --grad F),\n"
    "    .dti or .raw. Options for every command: --mpg F, --voxel-size MM, --resample, --threads N,\n"
    "    --quiet (no progress lines), --verbose (all engine messages).\n";

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// ---- command line ----

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options; // name -> values
  bool has(const char* name) const { return options.count(name) != 0; }
  std::string value(const char* name) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Options and how many values each takes.
const std::map<std::string, int>& option_table() {
  static const std::map<std::string, int> table = {{"--json", 0},
                                                   {"--mpg", 1},
                                                   {"--voxel-size", 1},
                                                   {"--threads", 1},
                                                   {"--raw", 1},
                                                   {"--study", 1},
                                                   {"--out", 1},
                                                   {"--box", 6},
                                                   {"--csv", 0},
                                                   {"--analyze", 0},
                                                   {"--bval", 1},
                                                   {"--bvec", 1},
                                                   {"--grad", 1},
                                                   {"--resample", 0},
                                                   {"--quiet", 0},
                                                   {"--verbose", 0}};
  return table;
}

bool parse_args(const std::vector<std::string>& in, size_t first, Args& args, std::string& error) {
  for (size_t i = first; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      auto it = option_table().find(a);
      if (it == option_table().end()) {
        error = "unknown option " + a;
        return false;
      }
      if (i + static_cast<size_t>(it->second) >= in.size()) {
        error = format("%s needs %d value%s", a.c_str(), it->second, it->second > 1 ? "s" : "");
        return false;
      }
      std::vector<std::string> values(in.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      in.begin() + static_cast<std::ptrdiff_t>(i) + 1 + it->second);
      args.options[a] = values;
      i += static_cast<size_t>(it->second);
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

bool parse_number(const std::string& s, double& v) {
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == '\0' && std::isfinite(v);
}

// ---- console and user ----

// Engine console output as the batch tool shows it: progress lines unless quiet, "Err" and "Warning"
// lines always, everything else only when verbose. Called from worker threads too.
class ConsoleRoute {
public:
  ConsoleRoute(std::ostream& err, bool quiet, bool verbose) : err_(err), quiet_(quiet), verbose_(verbose) {
    set_console_sink(&ConsoleRoute::sink, this);
  }
  ~ConsoleRoute() {
    set_console_sink(nullptr, nullptr);
    if (progress_open_)
      err_ << "\n";
    err_.flush();
  }
  ConsoleRoute(const ConsoleRoute&) = delete;
  ConsoleRoute& operator=(const ConsoleRoute&) = delete;

  void progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quiet_)
      return;
    err_ << text;
    err_.flush();
    progress_open_ = true;
  }

private:
  static void sink(const char* text, void* user) {
    auto* self = static_cast<ConsoleRoute*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->route(text ? text : "");
  }
  void route(const std::string& text) {
    if (text.empty())
      return;
    if (text[0] == '\r') {
      if (!quiet_) {
        err_ << text;
        err_.flush();
        progress_open_ = true;
      }
      return;
    }
    if (text == "\n") {
      if (progress_open_ || verbose_) {
        err_ << "\n";
        progress_open_ = false;
      }
      return;
    }
    const bool important = text.find("Err") != std::string::npos || text.find("Warning") != std::string::npos ||
                           text.rfind("Important Notice", 0) == 0;
    if (verbose_ || important) {
      if (progress_open_) {
        err_ << "\n";
        progress_open_ = false;
      }
      err_ << text;
    }
  }

  std::ostream& err_;
  bool quiet_;
  bool verbose_;
  bool progress_open_ = false;
  std::mutex mutex_;
};

// The user of the batch tool: boxes become console lines, questions and dialogs are declined unless a
// command scripted a file answer.
struct BatchUser {
  std::string file_answer; // next file dialog gets this path (once); empty: cancel
};
BatchUser g_user;

class UserRoute {
public:
  UserRoute() {
    KubUiCallbacks t{};
    t.user = &g_user;
    t.message_box = [](void*, const char* title, const char* text, int, int) {
      kub_console("%s: %s\n", title ? title : "", text ? text : "");
    };
    t.question = [](void*, const char*, const char*, int, int) -> int32_t { return KUB_QUESTION_CANCEL; };
    t.file_selection = [](void* u, char* buffer, size_t capacity, const char*) -> int32_t {
      auto* user = static_cast<BatchUser*>(u);
      if (user->file_answer.empty())
        return KUB_FILE_CANCEL;
      std::snprintf(buffer, capacity, "%s", user->file_answer.c_str());
      user->file_answer.clear();
      return KUB_FILE_OK;
    };
    t.value_entry = [](void*, const char*, char*, size_t) -> int32_t { return KUB_VALUE_CANCEL; };
    t.color_selection = [](void*, float*) -> int32_t { return KUB_COLOR_CANCEL; };
    t.status_text = [](void*, const char*) {};
    t.beep = [](void*) {};
    t.refresh = [](void*, KubRefresh) {};
    kub_set_ui_callbacks(&t);
  }
  ~UserRoute() {
    kub_set_ui_callbacks(nullptr);
    g_user.file_answer.clear();
  }
  UserRoute(const UserRoute&) = delete;
  UserRoute& operator=(const UserRoute&) = delete;
};

// ---- inputs ----

bool file_starts_with(const std::string& path, const char* magic) {
  std::ifstream in(path, std::ios::binary);
  const size_t n = std::strlen(magic);
  std::string head(n, '\0');
  return in && in.read(head.data(), static_cast<std::streamsize>(n)) && head == magic;
}

bool options_to_input(const Args& args, InputOptions& in, std::string& error) {
  in.mpg_path = args.value("--mpg");
  if (args.has("--voxel-size")) {
    double v = 0;
    if (!parse_number(args.value("--voxel-size"), v) || !(v > 0) || v > 1000) {
      error = "--voxel-size needs a positive number of millimetres";
      return false;
    }
    in.voxel_size = static_cast<float>(v);
  }
  in.nifti.bval_path = args.value("--bval");
  in.nifti.bvec_path = args.value("--bvec");
  in.nifti.grad_path = args.value("--grad");
  in.nifti.resample = args.has("--resample");
  if (!in.nifti.grad_path.empty() && (!in.nifti.bval_path.empty() || !in.nifti.bvec_path.empty())) {
    error = "--grad replaces --bval / --bvec; give one or the other";
    return false;
  }
  return true;
}

int32_t thread_count(const Args& args, std::string& error) {
  const int32_t all = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  if (!args.has("--threads"))
    return all;
  double v = 0;
  if (!parse_number(args.value("--threads"), v) || v < 1 || v > 511 || v != std::floor(v)) {
    error = "--threads needs a whole number from 1 to 511";
    return 0;
  }
  return static_cast<int32_t>(v);
}

// ---- JSON ----

std::string json_number(double v) {
  if (!std::isfinite(v))
    return "null";
  return format("%.7g", v); // float32 values, to seven significant digits
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      o += '\\', o += static_cast<char>(c);
    else if (c < 0x20)
      o += format("\\u%04x", c);
    else
      o += static_cast<char>(c);
  }
  return o + "\"";
}

// ---- commands ----

int fail(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_failure;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n" << usage_text;
  return exit_usage;
}

bool check_ready(const LoadedInput& in, const std::string& path, std::string& error) {
  if (!in.dti || in.dti->ready != 1) {
    error = "MPG setting is NOT ready for \"" + path + "\" (give --mpg MPG_FILE)";
    return false;
  }
  return true;
}

bool check_voxel_size(const LoadedInput& in, const std::string& path, std::string& error) {
  if (!(in.dti->voxel_size > 0)) {
    error = "the voxel size of \"" + path + "\" is unknown (give --voxel-size MM)";
    return false;
  }
  return true;
}

int command_info(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 1)
    return usage_error(err, "info takes one input");
  InputOptions opt;
  std::string error;
  if (!options_to_input(args, opt, error))
    return usage_error(err, error);
  LoadedInput in;
  if (!load_input(args.positional[0], opt, in, error))
    return fail(err, error);
  const KubIntSize4D& m = *in.volume->matrix_size;
  const KubDtiData& d = *in.dti;
  if (args.has("--json")) {
    std::string j = "{";
    j += "\"input\": " + json_string(args.positional[0]) + ", \"format\": " + json_string(in.kind);
    j += format(", \"matrix\": [%d, %d, %d], \"channels\": %d", m.x, m.y, m.z, m.c);
    std::string units, types;
    for (int32_t c = 0; c < m.c; ++c) {
      units += format(c ? ", %d" : "%d", in.volume->voxel_unit[c]);
      types += format(c ? ", %d" : "%d", in.volume->voxel_type[c]);
    }
    j += ", \"units\": [" + units + "], \"types\": [" + types + "]";
    j += ", \"voxel_size\": " + json_number(d.voxel_size);
    j += format(", \"num_DTI_channels\": %d, \"num_So_channels\": %d", d.num_DTI_channels, d.num_So_channels);
    const int32_t n = std::clamp(d.num_DTI_channels, 0, KUB_DTI_MAX_CHANNELS);
    std::string b, g;
    for (int32_t i = 0; i < n; ++i) {
      b += (i ? ", " : "") + json_number(d.b_values[i]);
      g += std::string(i ? ", " : "") + "[" + json_number(d.MPG_vectors[i].x) + ", " + json_number(d.MPG_vectors[i].y) +
           ", " + json_number(d.MPG_vectors[i].z) + "]";
    }
    j += ", \"b_values\": [" + b + "], \"MPG_vectors\": [" + g + "]";
    j += std::string(", \"ready\": ") + (d.ready == 1 ? "true" : "false");
    j += "}\n";
    out << j;
    return 0;
  }
  out << "Input: " << args.positional[0] << " (" << in.kind << ")\n";
  out << format("Matrix: %d x %d x %d\nChannels: %d\n", m.x, m.y, m.z, m.c);
  std::string units, types;
  for (int32_t c = 0; c < m.c; ++c) {
    units += format(" %d", in.volume->voxel_unit[c]);
    types += format(" %d", in.volume->voxel_type[c]);
  }
  out << "Units:" << units << "\nTypes:" << types << "\n";
  if (d.voxel_size > 0)
    out << format("Voxel size: %g mm\n", static_cast<double>(d.voxel_size));
  else
    out << "Voxel size: unknown\n";
  if (in.geometry.has_affine) {
    out << "Affine (voxel -> RAS mm):\n";
    for (int r = 0; r < 3; ++r)
      out << format("  %10.4f %10.4f %10.4f %10.4f\n",
                    in.geometry.affine[r][0],
                    in.geometry.affine[r][1],
                    in.geometry.affine[r][2],
                    in.geometry.affine[r][3]);
  }
  out << in.notes;
  out << format("DTI channels: %d (b=0: %d, DWI: %d)\n",
                d.num_DTI_channels,
                d.num_So_channels,
                d.num_DTI_channels - d.num_So_channels);
  if (d.ready == 1) {
    out << "MPG setting: ready\n";
    for (int32_t i = 0; i < d.num_DTI_channels && i < KUB_DTI_MAX_CHANNELS; ++i)
      out << format(" %3d   b=%3.1f, g=(%3.3f, %3.3f, %3.3f)\n",
                    i + 1,
                    static_cast<double>(d.b_values[i]),
                    static_cast<double>(d.MPG_vectors[i].x),
                    static_cast<double>(d.MPG_vectors[i].y),
                    static_cast<double>(d.MPG_vectors[i].z));
  } else {
    out << "MPG setting: NOT ready (analysis not executable)\n";
  }
  return 0;
}

int command_convert(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 2)
    return usage_error(err, "convert takes an input and an output");
  const std::string& src = args.positional[0];
  const std::string& dst = args.positional[1];
  const bool to_dti = ends_with(dst, ".dti"), to_raw = ends_with(dst, ".raw"), to_nii = is_nifti_name(dst);
  if (!to_dti && !to_raw && !to_nii)
    return usage_error(err, "the output must end in .dti, .raw, .nii or .nii.gz: " + dst);
  InputOptions opt;
  std::string error;
  if (!options_to_input(args, opt, error))
    return usage_error(err, error);
  LoadedInput in;
  if (!load_input(src, opt, in, error))
    return fail(err, error);
  out << in.notes;
  if (to_dti) {
    if (write_dti_file(in.dti.get(), dst.c_str()) != 0)
      return fail(err, "cannot write \"" + dst + "\"");
  } else if (to_raw) {
    if (write_raw_volume_file(in.volume.get(), dst.c_str()) != 0)
      return fail(err, "cannot write \"" + dst + "\"");
  } else {
    if (!check_ready(in, src, error) || !check_voxel_size(in, src, error))
      return fail(err, error);
    const KubIntSize4D& m = *in.volume->matrix_size;
    const int32_t n = in.dti->num_DTI_channels;
    const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;
    std::vector<int16_t> data;
    try {
      data.resize(voxels * static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return fail(err, "out of memory");
    }
    for (int32_t c = 0; c < n; ++c)
      std::memcpy(data.data() + voxels * static_cast<size_t>(c), in.volume->data[c], voxels * sizeof(int16_t));
    NiftiOutput output;
    output.geometry = in.geometry;
    output.volumes = n;
    output.type = NiftiType::int16;
    output.data = data.data();
    output.description = "Ryx DWI, b=0 first";
    if (write_nifti_image(dst, output, error) != 0 ||
        write_fsl_gradients(nifti_base_name(dst), in.dti.get(), in.geometry, error) != 0)
      return fail(err, error);
    const bool flip = affine_determinant(in.geometry) > 0;
    out << format("Wrote %s with %d volumes (b=0 first) and %s.bval / .bvec%s\n",
                  dst.c_str(),
                  n,
                  nifti_base_name(dst).c_str(),
                  flip ? " (bvec x negated out of the voxel frame: affine determinant > 0, FSL convention)" : "");
    return 0;
  }
  out << "Wrote " << dst << "\n";
  return 0;
}

// Float maps from the tensor fit of dti/, voxel by voxel with the computed channels' rule: voxels whose
// channel-0 value is not above the threshold, and voxels whose fit fails, are 0.
struct FloatMaps {
  std::vector<float> fa, md, tensor; // tensor: 6 volumes Dxx Dxy Dxz Dyy Dyz Dzz
};

bool compute_float_maps(const KubDtiData* dti,
                        int16_t threshold,
                        int32_t threads,
                        ConsoleRoute& console,
                        FloatMaps& maps,
                        std::string& error) {
  const KubIntSize4D& m = *dti->volume->matrix_size;
  const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;
  try {
    maps.fa.assign(voxels, 0.0f);
    maps.md.assign(voxels, 0.0f);
    maps.tensor.assign(voxels * 6, 0.0f);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
  PseudoInversePtr pinv(KUBdti_NewPseudoInverseOfDesignMatrix(dti));
  std::vector<int32_t> counts(static_cast<size_t>(threads));
  const int32_t k = distribute_objects_to_threads_optimally(m.z, threads, counts.data());
  std::atomic<int32_t> done{0};
  std::atomic<int32_t> failed{0};
  const int16_t* so = kub_channel<int16_t>(dti->volume, 0);
  auto work = [&](int32_t z0, int32_t z1) {
    DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(dti->num_DTI_channels, dti->num_So_channels));
    if (!t) {
      failed.store(1);
      done.fetch_add(z1 - z0);
      return;
    }
    KUBdti_AttachPseudoInverse(t.get(), pinv.get());
    for (int32_t z = z0; z < z1; ++z) {
      for (int32_t y = 0; y < m.y; ++y)
        for (int32_t x = 0; x < m.x; ++x) {
          const size_t i = (static_cast<size_t>(z) * m.y + y) * m.x + x;
          if (so[i] <= threshold)
            continue;
          const KubIntVector3D p{x, y, z};
          if (!KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti, t.get(), &p))
            continue;
          const float fa = KUBdti_GetFA(t.get());
          maps.fa[i] = std::isfinite(fa) ? fa : 0.0f;
          maps.md[i] = KUBdti_GetADC(t.get());
          const float c[6] = {t->Dxx, t->Dxy, t->Dzx, t->Dyy, t->Dyz, t->Dzz};
          for (int v = 0; v < 6; ++v)
            maps.tensor[static_cast<size_t>(v) * voxels + i] = c[v];
        }
      done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> workers;
    int32_t z = 0;
    for (int32_t w = 0; w < k; ++w) {
      const int32_t z0 = z, z1 = z + counts[static_cast<size_t>(w)];
      z = z1;
      try {
        workers.emplace_back(work, z0, z1);
      } catch (const std::system_error&) {
        work(z0, z1); // a worker that cannot start runs here
      }
    }
    int32_t last = -1;
    while (true) {
      const int32_t d = done.load(std::memory_order_relaxed);
      const int32_t pct =
          m.z > 0 ? static_cast<int32_t>(100.0f * static_cast<float>(d) / static_cast<float>(m.z)) : 100;
      if (pct != last) {
        console.progress(format("\rTensor maps %d%% completed", pct));
        last = pct;
      }
      if (d >= m.z)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  console.progress("\n");
  if (failed.load()) {
    error = "insufficient memory for the tensor fit";
    return false;
  }
  return true;
}

int command_maps(const Args& args, std::ostream& out, std::ostream& err, ConsoleRoute& console) {
  if (args.positional.size() != 2)
    return usage_error(err, "maps takes an input and an output prefix");
  const std::string& src = args.positional[0];
  const std::string& prefix = args.positional[1];
  InputOptions opt;
  std::string error;
  if (!options_to_input(args, opt, error))
    return usage_error(err, error);
  const int32_t threads = thread_count(args, error);
  if (threads == 0)
    return usage_error(err, error);
  const std::string raw_out = args.value("--raw");
  if (args.has("--raw") && !ends_with(raw_out, ".raw"))
    return usage_error(err, "--raw needs a file name ending in .raw");
  LoadedInput in;
  if (!load_input(src, opt, in, error))
    return fail(err, error);
  if (!check_ready(in, src, error) || !check_voxel_size(in, src, error))
    return fail(err, error);
  out << in.notes;
  KubDtiData* dti = in.dti.get();
  const int16_t threshold = static_cast<int16_t>(estimate_So_level(in.volume.get()) / 3);

  FloatMaps maps;
  if (!compute_float_maps(dti, threshold, threads, console, maps, error))
    return fail(err, error);
  const int32_t first = in.volume->matrix_size->c;
  if (KUBdti_AddComputationalChannels(dti, threshold, threads) != 4)
    return fail(err, "the computed channels could not be made");

  const KubIntSize4D& m = *in.volume->matrix_size;
  const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;
  // The tensor in the frame of FSL's bvecs: x negated for a positive determinant.
  const bool flip = affine_determinant(in.geometry) > 0;
  if (flip)
    for (size_t i = 0; i < voxels; ++i) {
      maps.tensor[1 * voxels + i] = -maps.tensor[1 * voxels + i];
      maps.tensor[2 * voxels + i] = -maps.tensor[2 * voxels + i];
    }
  std::vector<uint8_t> rgb(voxels * 3);
  const uint32_t* colour = kub_channel<uint32_t>(in.volume.get(), first);
  for (size_t i = 0; i < voxels; ++i) {
    rgb[3 * i] = static_cast<uint8_t>(colour[i] >> 24);
    rgb[3 * i + 1] = static_cast<uint8_t>(colour[i] >> 16);
    rgb[3 * i + 2] = static_cast<uint8_t>(colour[i] >> 8);
  }
  struct Map {
    const char* suffix;
    NiftiType type;
    int32_t volumes;
    const void* data;
    const char* description;
    int32_t intent;
  };
  const Map list[] = {
      {"_fa.nii.gz", NiftiType::float32, 1, maps.fa.data(), "Ryx FA", 0},
      {"_md.nii.gz", NiftiType::float32, 1, maps.md.data(), "Ryx mean diffusivity mm2/s", 0},
      {"_rgb.nii.gz", NiftiType::rgb24, 1, rgb.data(), "Ryx directional colour", 0},
      {"_iso.nii.gz", NiftiType::int16, 1, in.volume->data[first + 3], "Ryx isotropic DWI", 0},
      {"_tensor.nii.gz", NiftiType::float32, 6, maps.tensor.data(), "Ryx tensor Dxx Dxy Dxz Dyy Dyz Dzz", 0},
  };
  for (const Map& map : list) {
    NiftiOutput output;
    output.geometry = in.geometry;
    output.volumes = map.volumes;
    output.type = map.type;
    output.data = map.data;
    output.description = map.description;
    output.intent_code = map.intent;
    const std::string path = prefix + map.suffix;
    if (write_nifti_image(path, output, error) != 0)
      return fail(err, error);
    out << "Wrote " << path << "\n";
  }
  if (!raw_out.empty()) {
    if (write_raw_volume_file(in.volume.get(), raw_out.c_str()) != 0)
      return fail(err, "cannot write \"" + raw_out + "\"");
    out << "Wrote " << raw_out << " (" << m.c << " channels, the last four computed)\n";
  }
  out << format("So threshold: %d (a third of the So level %d)\n", threshold, estimate_So_level(in.volume.get()));
  if (flip)
    out << "Tensor: Dxy and Dxz in the FSL bvec frame (x negated, affine determinant > 0).\n";
  return 0;
}

} // namespace

bool load_input(const std::string& path, const InputOptions& options, LoadedInput& input, std::string& error) {
  try {
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(path, ec);
    if (!is_dir && !std::filesystem::exists(path, ec)) {
      error = "no such file or directory: \"" + path + "\"";
      return false;
    }
    LoadedInput in;
    if (is_nifti_name(path)) {
      NiftiDwi dwi;
      if (!read_nifti_dwi(path, options.nifti, dwi, error))
        return false;
      in.volume = std::move(dwi.volume);
      in.dti = std::move(dwi.dti);
      in.geometry = dwi.geometry;
      in.kind = "NIfTI";
      in.notes = dwi.notes;
    } else if (is_dir) {
      std::string dir = path;
      if (dir.back() != '/')
        dir += '/';
      float voxel_size = 0;
      char description[2048] = "";
      in.volume.reset(read_dicom_directory(dir.c_str(), &voxel_size, description, sizeof description));
      if (!in.volume) {
        error = "no DICOM series could be read from \"" + path + "\"";
        return false;
      }
      KubDtiData* d = nullptr;
      if (!create_dti_data(in.volume.get(), &d)) {
        error = "failed to create DTI data";
        return false;
      }
      in.dti.reset(d);
      in.dti->voxel_size = voxel_size;
      in.kind = "DICOM directory";
    } else if (file_starts_with(path, KUB_DTI_FILE_HEADER)) {
      char description[2048] = "";
      KubDtiData* d = read_dti_file(path.c_str(), description, sizeof description);
      if (!d) {
        error = "\"" + path + "\" does not hold a complete DTI data set";
        return false;
      }
      in.volume.reset(d->volume);
      in.dti.reset(d);
      if (!in.volume) {
        error = "\"" + path + "\" holds no volume";
        return false;
      }
      in.kind = "DTI file";
    } else if (file_starts_with(path, KUB_RAW_VOLUME_FILE_HEADER)) {
      float voxel_size = 0;
      int32_t result = 0;
      in.volume.reset(read_raw_volume_file(path.c_str(), &voxel_size, nullptr, 0, &result));
      if (!in.volume) {
        error = "\"" + path + "\" is not a complete raw volume file";
        return false;
      }
      KubDtiData* d = nullptr;
      if (!create_dti_data(in.volume.get(), &d)) {
        error = "failed to create DTI data";
        return false;
      }
      in.dti.reset(d);
      in.kind = "raw volume file";
    } else {
      error =
          "\"" + path + "\" is not a readable input (a DICOM directory, .nii, .nii.gz, DTI file or raw volume file)";
      return false;
    }
    if (!options.mpg_path.empty()) {
      if (!std::filesystem::exists(options.mpg_path, ec)) {
        error = "no such MPG file: \"" + options.mpg_path + "\"";
        return false;
      }
      if (read_mpg_file(in.dti.get(), options.mpg_path.c_str()) != 0) {
        error = "the MPG file \"" + options.mpg_path + "\" was refused; setting unchanged";
        return false;
      }
    }
    if (options.voxel_size > 0 && in.kind == "NIfTI") {
      error = "--voxel-size: the NIfTI header of \"" + path + "\" gives the voxel size";
      return false;
    }
    if (options.voxel_size > 0)
      in.dti->voxel_size = options.voxel_size;
    if (in.kind != "NIfTI")
      in.geometry = geometry_from_voxel_size(in.volume.get(), in.dti->voxel_size);
    if (!check_dti_layout(in.dti.get(), error)) {
      error = "\"" + path + "\": " + error;
      return false;
    }
    input = std::move(in);
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

bool check_dti_layout(const KubDtiData* dti, std::string& error) {
  if (!dti || !dti->volume || !dti->volume->matrix_size) {
    error = "no volume";
    return false;
  }
  if (dti->ready != 1)
    return true;
  const int32_t c = dti->volume->matrix_size->c;
  const int32_t n = dti->num_DTI_channels, so = dti->num_So_channels;
  if (so < 1 || n - so < KUB_DTI_MIN_DWI || n > c || n > KUB_DTI_MAX_CHANNELS) {
    error = format("the MPG setting (%d channels, %d b=0) does not fit the volume's %d channels", n, so, c);
    return false;
  }
  for (int32_t ch = 0; ch < n; ++ch)
    if (dti->volume->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16) {
      error = format("DTI channel %d is not signed 16-bit (unit %d)", ch + 1, dti->volume->voxel_unit[ch]);
      return false;
    }
  return true;
}

int run_ryx_batch(const std::vector<std::string>& all, std::ostream& out, std::ostream& err) {
  try {
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
      (all.empty() ? err : out) << usage_text;
      return all.empty() ? exit_usage : 0;
    }
    Args args;
    std::string error;
    if (!parse_args(all, 1, args, error))
      return usage_error(err, error);
    ConsoleRoute console(err, args.has("--quiet"), args.has("--verbose"));
    UserRoute user;
    const std::string& cmd = all[0];
    if (cmd == "info")
      return command_info(args, out, err);
    if (cmd == "convert")
      return command_convert(args, out, err);
    if (cmd == "maps")
      return command_maps(args, out, err, console);
    if (cmd == "track" || cmd == "stats" || cmd == "session") {
      BatchRequest request;
      request.command = cmd;
      request.positional = args.positional;
      request.study_path = args.value("--study");
      request.out_path = args.value("--out");
      request.csv = args.has("--csv");
      request.analyze = args.has("--analyze");
      if (args.has("--box")) {
        const auto& v = args.options.at("--box");
        for (size_t i = 0; i < 6; ++i) {
          double d = 0;
          if (!parse_number(v[i], d))
            return usage_error(err, "--box needs six numbers: OX OY OZ SX SY SZ");
          request.box[i] = static_cast<float>(d);
        }
        request.has_box = true;
      }
      request.threads = thread_count(args, error);
      if (request.threads == 0)
        return usage_error(err, error);
      if (!options_to_input(args, request.input, error))
        return usage_error(err, error);
      return run_study_command(request, out, err);
    }
    return usage_error(err, "unknown command " + cmd);
  } catch (const std::exception& e) {
    err << "Err: " << e.what() << "\n";
    return exit_failure;
  }
}

int run_ryx_batch(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return run_ryx_batch(args, out, err);
}

} // namespace kub::cli
