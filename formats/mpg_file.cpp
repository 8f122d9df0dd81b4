// MPG description file reader and writer, and the MPG rotation.

#include "formats/mpg_file.h"
#include "base/owner.h"

#include "dti/mpg_check.h"
#include "base/regular_file.h"
#include "base/atomic_file.h"
#include "base/console.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using FilePtr = kub::FilePtr;

// A parsed setting, applied only once the whole file was read.
struct MpgSetting {
  // num_channels is set at the end of a parse, after every line was read, so a setting that was
  // cut short still shows 0 channels.
  int32_t num_channels = 0;
  int32_t num_so = 0;
  float b[KUB_DTI_MAX_CHANNELS] = {};
  KubVector3D g[KUB_DTI_MAX_CHANNELS] = {};
  // Set by parse_current alone: the older format carries no axes, so its directions are stored as
  // they were read.
  bool rotate = false;
  KubVector3D u{1.0f, 0.0f, 0.0f};
  KubVector3D v{0.0f, 1.0f, 0.0f};
};

// A record without a volume counts as 0 channels, so counts_fit refuses any setting for it.
int32_t channels_of(const KubDtiData* d) {
  return d->volume && d->volume->matrix_size ? d->volume->matrix_size->c : 0;
}

void refuse_counts() { kub::report(kub::Level::error, "Error: Invalid MPG axes.  Setting unchanged.\n"); }

void refuse_unreadable(const char* path) {
  kub::report(kub::Level::error, "Error: unreadable MPG description file (%s).  Setting unchanged.\n", path);
}

// Channel counts that the volume and the record can hold, with at least one So and 6..129 DWI channels.
bool counts_fit(int32_t n, int32_t so, int32_t volume_channels) {
  const int64_t dwi = int64_t{n} - so; // any two counts a file gives, without overflow
  // With so = 1 the smallest accepted file has n = 7: dwi = 7 - 1 = 6. The bound on n also keeps
  // the reading loops inside the arrays of MpgSetting.
  return n <= volume_channels && n <= KUB_DTI_MAX_CHANNELS && so >= 1 && dwi >= KUB_DTI_MIN_DWI &&
         dwi <= KUB_DTI_MAX_DEFAULT_DWI;
}

// After the header line. false: refused (line printed).
bool parse_current(std::FILE* f, const char* path, int32_t volume_channels, MpgSetting& s) {
  KubVector3D& u = s.u;
  KubVector3D& v = s.v;
  int n = 0, so = 0;
  // The order of these calls is the order of the lines in the file: u, v, N, S. The || stops at
  // the first item that does not parse.
  if (std::fscanf(f, "%f %f %f", &u.x, &u.y, &u.z) != 3 || std::fscanf(f, "%f %f %f", &v.x, &v.y, &v.z) != 3 ||
      std::fscanf(f, "%d", &n) != 1 || std::fscanf(f, "%d", &so) != 1) {
    refuse_unreadable(path);
    return false;
  }
  if (!counts_fit(n, so, volume_channels)) {
    refuse_counts();
    return false;
  }
  // Runs after counts_fit, since i indexes arrays of KUB_DTI_MAX_CHANNELS entries.
  for (int i = 0; i < n; ++i) {
    if (std::fscanf(f, "%f %f %f %f", &s.b[i], &s.g[i].x, &s.g[i].y, &s.g[i].z) != 4) {
      refuse_unreadable(path);
      return false;
    }
  }
  s.num_channels = n;
  s.num_so = so;
  s.rotate = true;
  return true;
}

bool parse_older(std::FILE* f, const char* path, int32_t volume_channels, MpgSetting& s) {
  int n = 0;
  float b = 0.0f;
  if (std::fscanf(f, "%d", &n) != 1) {
    refuse_unreadable(path);
    return false;
  }
  // n directions describe n + 1 channels: all of them must exist in the volume.
  if (n < KUB_DTI_MIN_DWI || !counts_fit(n + 1, 1, volume_channels)) {
    refuse_counts();
    return false;
  }
  if (std::fscanf(f, "%f", &b) != 1) {
    refuse_unreadable(path);
    return false;
  }
  s.b[0] = 0.0f;
  s.g[0] = KubVector3D{0.0f, 0.0f, 0.0f};
  // One b value serves all directions, and direction i of the file becomes channel i. With n = 6
  // the record gets 7 channels: channel 0 with b = 0 and channels 1 to 6 with the common b.
  for (int i = 1; i <= n; ++i) {
    s.b[i] = b;
    if (std::fscanf(f, "%f %f %f", &s.g[i].x, &s.g[i].y, &s.g[i].z) != 3) {
      refuse_unreadable(path);
      return false;
    }
  }
  s.num_channels = n + 1;
  s.num_so = 1;
  return true;
}

} // namespace

// The axes are written as identity because the vectors in the record are already expressed in
// their final frame. Reading the file back then takes the early return in rotate_mpg_vectors and
// leaves them as written.
int32_t write_mpg_file(const KubDtiData* dti_data, const char* path) {
  if (!dti_data || dti_data->num_DTI_channels < 0 || dti_data->num_DTI_channels > KUB_DTI_MAX_CHANNELS)
    return -1;
  kub::AtomicFile out(path);
  if (!out.ok())
    return -1;
  out.print("%s\n", KUB_MPG_FILE_HEADER);
  out.print("1.0 0.0 0.0\n");
  out.print("0.0 1.0 0.0\n");
  out.print("%d\n", dti_data->num_DTI_channels);
  out.print("%d\n", dti_data->num_So_channels);
  for (int32_t i = 0; i < dti_data->num_DTI_channels; ++i) {
    const KubVector3D& g = dti_data->MPG_vectors[i];
    out.print("%f %f %f %f\n", dti_data->b_values[i], g.x, g.y, g.z);
  }
  return out.commit() ? 0 : -1;
}

int32_t read_mpg_file(KubDtiData* dti_data, const char* path) {
  if (!dti_data || !path)
    return -1;
  std::string why;
  FilePtr f{kub::open_regular_file(path, &why)};
  if (!f) {
    if (why.rfind("not a regular file", 0) == 0) // a missing file stays silent, as it always was
      kub::report(kub::Level::error, "Error: cannot open MPG description file (%s): %s\n", path, why.c_str());
    return -1;
  }
  char line[1024];
  bool current = false;
  if (std::fgets(line, sizeof line, f.get())) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
      line[n - 1] = '\0';
    current = std::strcmp(line, KUB_MPG_FILE_HEADER) == 0;
  }
  // The older format has no header, so the line just consumed is its channel count and has to be
  // read again.
  if (!current)
    std::rewind(f.get());

  auto s = std::make_unique<MpgSetting>();
  const int32_t channels = channels_of(dti_data);
  if (!(current ? parse_current(f.get(), path, channels, *s) : parse_older(f.get(), path, channels, *s)))
    return -1;

  // "%f" also accepts nan and inf, so numbers that parsed can still be unusable. They are refused
  // here, before the record is touched.
  const std::string not_finite = kub::mpg_not_finite(s->b, s->g, s->num_channels);
  if (!not_finite.empty() || (s->rotate && (!std::isfinite(s->u.x) || !std::isfinite(s->u.y) ||
                                            !std::isfinite(s->u.z) || !std::isfinite(s->v.x) ||
                                            !std::isfinite(s->v.y) || !std::isfinite(s->v.z)))) {
    kub::report(kub::Level::error, "Error: MPG file (%s) refused: %s.  Setting unchanged.\n",
                path,
                not_finite.empty() ? "its rotation axes are not finite" : not_finite.c_str());
    return -1;
  }
  // Degenerate directions cause a warning only; the setting is applied all the same.
  const std::string degenerate = kub::mpg_degenerate_directions(s->b, s->g, s->num_channels, s->num_so);
  if (!degenerate.empty())
    kub::report(kub::Level::warning, "%s", degenerate.c_str());
  // The setting goes in before the rotation, because rotate_mpg_vectors works on the vectors and
  // the channel count held by the record.
  KUBdti_SetPropertiesOfDiffusionTensorImageData(dti_data, s->num_channels, s->num_so, s->b, s->g);
  if (s->rotate)
    rotate_mpg_vectors(dti_data, &s->u, &s->v);
  return 0;
}

void rotate_mpg_vectors(KubDtiData* dti_data, const KubVector3D* u, const KubVector3D* v) {
  if (!dti_data || !u || !v)
    return;
  if (u->x == 1.0f && u->y == 0.0f && u->z == 0.0f && v->x == 0.0f && v->y == 1.0f && v->z == 0.0f)
    return;
  KubVector3D w{};
  KUB_OuterProduct3D(u, v, &w);
  kub_console("MPG vectors rotated by:\n");
  kub_console("\tu=(%f,%f,%f)\n", u->x, u->y, u->z);
  kub_console("\tv=(%f,%f,%f)\n", v->x, v->y, v->z);
  kub_console("\tw=(%f,%f,%f)\n", w.x, w.y, w.z);
  const int32_t n = dti_data->num_DTI_channels < KUB_DTI_MAX_CHANNELS ? dti_data->num_DTI_channels : KUB_DTI_MAX_CHANNELS;
  for (int32_t i = 0; i < n; ++i) {
    // g is a copy because its slot is overwritten while three products still need the old
    // components. With u = (0,1,0) and v = (-1,0,0), w is (0,0,1) and g = (1,0,0) becomes
    // (0,-1,0).
    const KubVector3D g = dti_data->MPG_vectors[i];
    dti_data->MPG_vectors[i] = KubVector3D{KUB_InnerProduct3D(&g, u), KUB_InnerProduct3D(&g, v), KUB_InnerProduct3D(&g, &w)};
  }
}
