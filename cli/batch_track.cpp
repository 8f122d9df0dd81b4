// ryx-batch track from options: regions as ROI objects of a headless context, a fiber tracking study
// with the given settings, and the engine's run, marking, selection and summary.

#include "cli/batch_track.h"
#include "cli/headless_app.h"

#include "dti/fiber_tracking.h"
#include "dti/tracking.h"
#include "formats/track_formats.h"
#include "objects/app_context.h"
#include "objects/region_geometry.h"
#include "objects/result_graphics.h"
#include "objects/roi_object.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"
#include "objects/voxel_mask.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

namespace kub::cli {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

int fail(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_failure;
}
int usage(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_usage;
}

// For one engine run of the batch tool: the DWI channels may go once the engine holds its copy, and
// the study's line group gets entries without shapes (nothing is drawn). Both withdrawn at the end.
class EngineLeave {
public:
  // Both settings act outside this object, so the guard has to live from before the engine run
  // until the last call that builds line groups. run_track keeps it to the end of its try block,
  // which covers the regrouping after a mask cut as well.
  explicit EngineLeave(const KubDtiData* dti) {
    kub::tracking::release_channels_in_next_run(dti);
    set_trakline_shapes(false);
  }
  ~EngineLeave() {
    kub::tracking::release_channels_in_next_run(nullptr);
    set_trakline_shapes(true);
  }
  // A copy would withdraw both settings at its own end, while the first guard is still in use.
  EngineLeave(const EngineLeave&) = delete;
  EngineLeave& operator=(const EngineLeave&) = delete;
};

// Inverts the 3x3 part through cofactors over the determinant; the new offset is minus that
// inverse times the old offset. For a plain 2 mm scale with an x offset of -90, r[0][0] is 0.5 and
// inv[0][3] is 45, so world x 0 lands on voxel 45. A determinant that is not finite or is nearly 0
// gives false and leaves inv unset.
bool invert_affine(const NiftiGeometry& g, double inv[3][4]) {
  const auto& m = g.affine;
  const double det = affine_determinant(g);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12)
    return false;
  double r[3][3];
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      inv[i][j] = r[i][j];
    inv[i][3] = -(r[i][0] * m[0][3] + r[i][1] * m[1][3] + r[i][2] * m[2][3]);
  }
  return true;
}

KubVector3D apply(const double m[3][4], double x, double y, double z) {
  return KubVector3D{static_cast<float>(m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3]),
                     static_cast<float>(m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3]),
                     static_cast<float>(m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3])};
}

// A mask image taken onto the data grid through both affines (nearest voxel): 1 inside.
bool mask_on_grid(const std::string& path, const NiftiGeometry& grid, std::vector<uint8_t>& out, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    error = "no such mask: \"" + path + "\"";
    return false;
  }
  if (!is_nifti_name(path)) {
    error = "the mask \"" + path + "\" must be a .nii or .nii.gz image";
    return false;
  }
  NiftiImage image;
  if (!read_nifti_image(path, image, error))
    return false;
  // In a NIfTI header dims[0] is the number of dimensions and dims[4] the number of volumes, so a
  // 4D file with a single volume still passes.
  if (image.dims[0] > 3 && image.dims[4] > 1) {
    error = format("the mask \"%s\" has %d volumes; a mask has one", path.c_str(), image.dims[4]);
    return false;
  }
  double to_mask[3][4];
  if (!invert_affine(image.geometry, to_mask)) {
    error = "the mask \"" + path + "\" has a singular affine";
    return false;
  }
  // data voxel -> world -> mask voxel, as one affine
  double m[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The bottom row of an affine, 0 0 0 1, is not stored, so the mask's own offset has to be
      // put in by hand for the column j = 3.
      double v = j == 3 ? to_mask[i][3] : 0.0;
      for (int k = 0; k < 3; ++k)
        v += to_mask[i][k] * grid.affine[k][j];
      m[i][j] = v;
    }
  }
  const int32_t* ms = image.geometry.size;
  const int32_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  std::vector<uint8_t> mask(static_cast<size_t>(nx) * ny * nz, 0);
  size_t inside = 0;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        const KubVector3D p = apply(m, x, y, z);
        // Rounding reaches half a voxel beyond the outermost centres: -0.4 gives voxel 0, while
        // -0.6 gives -1 and is skipped. Data voxels outside the mask image stay 0.
        const long i = std::lround(p.x), j = std::lround(p.y), k = std::lround(p.z);
        if (i < 0 || j < 0 || k < 0 || i >= ms[0] || j >= ms[1] || k >= ms[2])
          continue;
        const size_t src = (static_cast<size_t>(k) * ms[1] + static_cast<size_t>(j)) * ms[0] + static_cast<size_t>(i);
        if (image.voxels[src] > 0.0f) {
          mask[(static_cast<size_t>(z) * ny + y) * nx + x] = 1;
          ++inside;
        }
      }
  // A mask that misses the data is an error, so callers can count on at least one voxel set. out
  // is written only after this test.
  if (inside == 0) {
    error = "the mask \"" + path + "\" selects no voxel of the data";
    return false;
  }
  out = std::move(mask);
  return true;
}

// A region as a ROI object of app's list; nullptr after the message.
ROI_OBJECT* make_region_roi(const TrackRegion& r,
                            const NiftiGeometry& grid,
                            const double to_voxel[3][4],
                            float voxel_mm,
                            int64_t& voxels,
                            std::string& error) {
  const int32_t type = r.is_sphere ? KUB_ROI_SPHERICAL : KUB_ROI_VOXELGROUP;
  std::vector<uint8_t> mask;
  if (!r.is_sphere && !mask_on_grid(r.path, grid, mask, error))
    return nullptr;
  ROI_OBJECT* roi = new_roi_object(type);
  KubObjectListNode* node = roi ? KUB_NewNodeAddedToList(app->roi_list) : nullptr;
  if (!node) {
    // Until node->data is set the ROI belongs to this function and has to be deleted here.
    // Afterwards the list holds it, which is why the later out-of-memory return does not delete
    // it.
    delete_roi_object(roi);
    error = "out of memory";
    return nullptr;
  }
  node->data = roi;
  init_roi_geometry_for_volume(roi, app->volume);
  if (r.is_sphere) {
    roi->geometry->center = apply(to_voxel, r.sphere[0], r.sphere[1], r.sphere[2]);
    // Regions come in world mm but the geometry is in voxels: the centre goes through the inverse
    // affine, the radius through the voxel size. A radius of 5 mm at 2 mm voxels becomes 2.5.
    roi->geometry->radius = r.sphere[3] / voxel_mm;
    roi->geometry->view_type = KUB_VIEW_AXIAL;
    const double rv = roi->geometry->radius;
    // An estimate from the sphere's volume, which run_track uses for its first guess of the seed
    // spacing: a radius of 2.5 gives 65.4, so 66. The added 1 keeps a tiny sphere from counting as
    // 0.
    voxels = static_cast<int64_t>(4.0 / 3.0 * M_PI * rv * rv * rv) + 1;
    return roi;
  }
  const KubIntVector3D origin{0, 0, 0};
  const KubIntSize3D size{grid.size[0], grid.size[1], grid.size[2]};
  roi->voxel_mask = new_voxel_mask(&origin, &size, &size, KUB_VOXEL_MASK_BYTES);
  if (!roi->voxel_mask) {
    error = "out of memory";
    return nullptr;
  }
  std::memcpy(roi->voxel_mask->data, mask.data(), mask.size());
  voxels = std::count(mask.begin(), mask.end(), uint8_t{1});
  return roi;
}

// Ties ROIs to a study region by their ids. With none the region is switched off, so a run without
// include or exclude regions sets no target or avoidance.
bool list_regions(RoiSelection& sel, const std::vector<ROI_OBJECT*>& rois) {
  if (rois.empty()) {
    sel.selection_mode = KUB_SELECTION_NOT_USED;
    sel.num_ids = 0;
    return true;
  }
  sel.selection_mode = KUB_SELECTION_LISTED;
  sel.num_ids = static_cast<int32_t>(rois.size());
  for (size_t i = 0; i < rois.size(); ++i)
    sel.ids[i] = rois[i]->id;
  return true;
}

// Ends every half-line at its first node outside mask (the seed outside: the pair goes).
void cut_at_mask(KubFibeTrakBuffer* r, const VoxelMask* mask) {
  for (int32_t i = 0; i < r->nPairs; ++i) {
    KubTrakLinePair* p = r->pairs[i];
    if (!p)
      continue;
    // visible serves as a mark for a moment: -1 means that the second loop deletes the pair, so a
    // pair whose seed lies outside needs no cutting of its halves.
    if (!is_voxel_in_voxel_mask(mask, &p->seed)) {
      p->visible = -1; // dropped below
      continue;
    }
    for (KubTrakLineBuffer* h : {p->forward, p->backward}) {
      if (!h)
        continue;
      const float *x = h->X(), *y = h->Y(), *z = h->Z();
      for (int16_t k = 0; k < h->nNodes; ++k) {
        const KubVector3D q{x[k], y[k], z[k]};
        if (!is_voxel_in_voxel_mask(mask, &q)) {
          // The first node outside ends the half-line even if later nodes come back into the mask:
          // with nodes 0 to 9 inside and 10 outside, 10 nodes remain.
          h->nNodes = k;
          break;
        }
      }
    }
  }
  // Closes the gaps in place and keeps the order. Of five pairs with 1 and 3 dropped, 0, 2 and 4
  // move to slots 0, 1 and 2. Slots 3 and 4 are then set to null, as slot 4 would otherwise still
  // point to the pair that slot 2 now holds.
  int32_t kept = 0;
  for (int32_t i = 0; i < r->nPairs; ++i) {
    KubTrakLinePair* p = r->pairs[i];
    if (p && p->visible == -1) {
      delete_trakline_pair(p);
      r->pairs[i] = nullptr;
      continue;
    }
    r->pairs[kept++] = p;
  }
  for (int32_t i = kept; i < r->nPairs; ++i)
    r->pairs[i] = nullptr;
  r->nPairs = kept;
}

bool valid_output(const std::string& path) {
  return track_format_of(path) != TrackFormat::none;
}

} // namespace

bool parse_track_region(const std::string& text, bool sphere_only, TrackRegion& region, std::string& error) {
  // A comma decides: text with one is read as a sphere, text without one is a path, unless
  // sphere_only rules paths out. A mask whose path contains a comma is therefore not taken as a
  // file. region is written only on success.
  TrackRegion r;
  if (text.find(',') == std::string::npos && !sphere_only) {
    r.path = text;
    region = r;
    return true;
  }
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // The first three numbers must each be followed directly by a comma and the fourth by the end
    // of the text, so "10,20,30" and "10,20,30,5mm" both fail. strtod skips leading blanks, which
    // lets "10, 20, 30, 5" pass.
    if (end == p || !std::isfinite(v) || (i < 3 && *end != ',') || (i == 3 && *end != '\0')) {
      error = "\"" + text + "\" is not a sphere X,Y,Z,R (four numbers, world mm)";
      return false;
    }
    r.sphere[i] = static_cast<float>(v);
    p = end + (i < 3 ? 1 : 0);
  }
  if (!(r.sphere[3] > 0)) {
    error = "the sphere \"" + text + "\" needs a radius above 0";
    return false;
  }
  r.is_sphere = true;
  region = r;
  return true;
}

// Checks the options, loads the data, turns the regions into ROIs of the headless context and sets
// up one tracking study over them. Seeds are picked once before the engine runs, to tune the
// spacing and to refuse a region outside the data. The engine's lines are then cut at the mask, if
// there is one, and written. Most stages read what earlier ones left in app or in the study, so
// their order matters.
int run_track(const TrackOptions& o, std::ostream& out, std::ostream& err, TrackResult* result) {
  ConsoleRoute console(err, o.quiet, o.verbose);
  PhaseClock clock("track");
  try {
    if (!valid_output(o.out_path))
      return usage(err, "track needs --out LINES.tck, .trk, .trx, .vtk or .txt");
    const std::filesystem::path parent = std::filesystem::path(o.out_path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
      return fail(err, "the directory of \"" + o.out_path + "\" does not exist");
    if (o.include.size() > 16)
      return usage(err, format("at most 16 --include regions (%zu given)", o.include.size()));
    if (o.seed_count > kub_seed_capacity)
      return usage(err, format("--seeds: at most %d seeds", kub_seed_capacity));
    if (!o.seed_density.empty() && o.seed_density != "normal" && o.seed_density != "high")
      return usage(err, "--seed-density is normal or high");
    // Both options determine the spacing between seeds, so they cannot be combined.
    if (o.seed_count > 0 && !o.seed_density.empty())
      return usage(err, "--seeds N and --seed-density: give one or the other");
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1.
    const int32_t threads =
        o.threads > 0 ? o.threads : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));

    InputOptions read = o.read;
    read.nifti.resample = true; // anisotropic voxels: resampled, the lines stay in the input's world
    read.nifti.threads = threads;
    LoadedInput in;
    std::string error;
    if (!load_input(o.input, read, in, error))
      return fail(err, error);
    if (!check_input_ready(in, o.input, error))
      return fail(err, error);
    // voxel_mm later divides the sphere radii and the step, so it must be above 0; the negated
    // form also catches a value that is not a number.
    if (!(in.dti->voxel_size > 0))
      return fail(err, "the voxel size of \"" + o.input + "\" is unknown (give --voxel-size MM)");
    clock.mark("read");
    out << in.notes;
    const NiftiGeometry geometry = in.geometry;
    const float voxel_mm = in.dti->voxel_size;
    double to_voxel[3][4];
    if (!invert_affine(geometry, to_voxel))
      return fail(err, "the affine of \"" + o.input + "\" is singular");
    std::vector<uint8_t> track_mask;
    if (!o.mask_path.empty() && !mask_on_grid(o.mask_path, geometry, track_mask, error))
      return fail(err, error);

    HeadlessApp headless;
    if (!headless.ok())
      return fail(err, "out of memory");
    headless.install(in);
    app->max_num_threads = threads;

    std::vector<ROI_OBJECT*> seeds, include, exclude;
    int64_t seed_voxels = 0;
    for (const TrackRegion& r : o.seeds) {
      int64_t v = 0;
      ROI_OBJECT* roi = make_region_roi(r, geometry, to_voxel, voxel_mm, v, error);
      if (!roi)
        return fail(err, error);
      seeds.push_back(roi);
      seed_voxels += v;
    }
    for (const TrackRegion& r : o.include) {
      int64_t v = 0;
      ROI_OBJECT* roi = make_region_roi(r, geometry, to_voxel, voxel_mm, v, error);
      if (!roi)
        return fail(err, error);
      include.push_back(roi);
    }
    for (const TrackRegion& r : o.exclude) {
      int64_t v = 0;
      ROI_OBJECT* roi = make_region_roi(r, geometry, to_voxel, voxel_mm, v, error);
      if (!roi)
        return fail(err, error);
      exclude.push_back(roi);
    }

    STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
    if (!s)
      return fail(err, "out of memory");
    if (seeds.empty()) {
      // Whole-data seeding: every voxel whose b=0 signal passes the study's So limit.
      ROI_OBJECT* roi = new_roi_object(KUB_ROI_VOXELGROUP);
      KubObjectListNode* node = roi ? KUB_NewNodeAddedToList(app->roi_list) : nullptr;
      if (!node) {
        delete_roi_object(roi);
        return fail(err, "out of memory");
      }
      node->data = roi;
      init_roi_geometry_for_volume(roi, app->volume);
      const KubIntVector3D origin{0, 0, 0};
      const KubIntSize3D size{geometry.size[0], geometry.size[1], geometry.size[2]};
      roi->voxel_mask = new_voxel_mask(&origin, &size, &size, KUB_VOXEL_MASK_BYTES);
      if (!roi->voxel_mask)
        return fail(err, "out of memory");
      const int16_t* so = kub_channel<int16_t>(app->volume, 0);
      // Taken from the new study as it stands: the options applied further down change the FA and
      // angle limits, not this one.
      const float so_min = s->ft.ft_context.limits.So_min;
      const size_t n = static_cast<size_t>(size.x) * size.y * size.z;
      for (size_t i = 0; i < n; ++i) {
        roi->voxel_mask->data[i] = static_cast<float>(so[i]) >= so_min ? 1 : 0;
        seed_voxels += roi->voxel_mask->data[i];
      }
      seeds.push_back(roi);
      out << format("Seeds: the whole data (%lld voxels with b=0 signal >= %g)\n",
                    static_cast<long long>(seed_voxels),
                    static_cast<double>(so_min));
    }
    KubFibeTrakContext& ctx = s->ft.ft_context;
    // A negative option leaves the study's own limit in place. 0 is different: it turns the FA
    // limit off.
    if (o.fa_min >= 0) {
      ctx.limits.use_FA_min = o.fa_min > 0 ? 1 : 0;
      ctx.limits.FA_min = o.fa_min;
    }
    if (o.angle >= 0) {
      ctx.limits.use_Angle_max = 1;
      ctx.limits.Angle_max = o.angle;
    }
    // The step is kept in voxels: 0.5 mm at 2 mm voxels gives a pitch of 0.25. It has to be set
    // before the length limit below, which is worked out from it.
    if (o.step_mm > 0)
      ctx.pitch = o.step_mm / voxel_mm;
    if (o.max_length_mm > 0) {
      // A line is two halves that start at the seed, so each gets half the length. 200 mm with a
      // step of 0.5 mm gives 100 / 0.5 = 200 steps and 201 nodes, counting the start. The 1e-6
      // saves a quotient such as 199.9999999 from being cut to 199, and 32767 is the largest value
      // of the 16-bit node index used in cut_at_mask.
      const double steps = std::floor(0.5 * o.max_length_mm / (static_cast<double>(ctx.pitch) * voxel_mm) + 1e-6);
      ctx.maxNodesPerLine = static_cast<int32_t>(std::clamp(steps + 1.0, 1.0, 32767.0));
    }
    if (o.seed_density == "high")
      s->ft.seed_density = KUB_SEED_DENSITY_HIGH;
    else if (o.seed_density == "normal")
      s->ft.seed_density = KUB_SEED_DENSITY_NORMAL;
    list_regions(s->ft.seed, seeds);
    list_regions(s->ft.target, include);
    list_regions(s->ft.avoidance, exclude);
    app->current_study_id = s->id;

    // Seeds: the study's spacing, or one that gives about the number asked for (the sampler is
    // deterministic: the run below picks these very seeds again).
    const bool normal = s->ft.seed_density == KUB_SEED_DENSITY_NORMAL;
    // A reference, so that the changes below reach the application state and not a local copy.
    float& spacing = app->tracking_seed_spacing[normal ? 0 : 1];
    int32_t count = 0;
    if (o.seed_count > 0) {
      // Starts from one seed per cube of this edge length: 8000 voxels for 1000 seeds gives a
      // spacing of 2 voxels.
      spacing = static_cast<float>(std::cbrt(static_cast<double>(seed_voxels) / o.seed_count));
      for (int attempt = 0; attempt < 8; ++attempt) {
        count = pick_tracking_seeds(s);
        if (count >= o.seed_count || count >= kub_seed_capacity)
          break;
        // The count goes roughly with the inverse cube of the spacing, so the cube root of the
        // shortfall corrects it, and 0.97 tightens it a little more. With 700 of 1000 found the
        // factor is 0.888 * 0.97 = 0.861. max keeps a count of 0 from driving the spacing to 0. A
        // count above the number asked for is accepted.
        spacing *= static_cast<float>(std::cbrt(static_cast<double>(std::max(count, 1)) / o.seed_count) * 0.97);
      }
    } else {
      count = pick_tracking_seeds(s);
    }
    TrackResult r;
    // A full buffer counts as cut short, even if the region held exactly that many. The run goes
    // on with the seeds it has, and seeds_cut tells the caller.
    if (count >= kub_seed_capacity) {
      r.seeds_cut = true;
      err << format("Warning: seeding stopped at the buffer limit of %d seeds (seed spacing %.3g voxels); the seed "
                    "region holds more. Give --seeds N or a smaller region.\n",
                    kub_seed_capacity,
                    static_cast<double>(spacing));
    }
    {
      // The engine checks a seed's signal, not its place: a seed region wholly outside the data is
      // refused here, a seed outside it is tracked as the workstation tracks it.
      const KubIntSize4D& n = *app->volume->matrix_size;
      // The bound comes before the cast, since converting a float too large for the integer type
      // is undefined, and its negated form also turns away NaN. The cast cuts toward zero, so -0.4
      // counts as voxel 0.
      auto inside = [](float c, int32_t size) {
        if (!(std::fabs(c) < 1e9f))
          return false;
        const auto i = static_cast<int64_t>(static_cast<double>(c));
        return i >= 0 && i < size;
      };
      int32_t in_data = 0;
      for (int32_t i = 0; i < count; ++i) {
        const KubVector3D& p = app->seed_points[i];
        in_data += inside(p.x, n.x) && inside(p.y, n.y) && inside(p.z, n.z) ? 1 : 0;
      }
      // Also reached when no seed was picked at all, since count is then 0.
      if (in_data == 0)
        return fail(err, "no seed point of the seed region lies inside the data");
      if (in_data < count)
        out << format("Seeds outside the data: %d of %d\n", count - in_data, count);
    }
    clock.mark("seeds");

    // The study's run, as the workstation makes it (graphics as hairlines: the batch tool draws none).
    s->ft.display.primitive_type = KUB_PRIMITIVE_HAIRLINE;
    // Nothing here reads the DWI channels after the seeds: the engine may give them back as it makes
    // its own copy, and no line shapes are built.
    const EngineLeave leave(app->dti_data);
    StudyRun run = run_study(s, app->dti_data, threads);
    if (!run.ran || !run.lines)
      return fail(err, "the engine gave no result");
    // Only borrowed: run owns the buffer, so it has to stay in scope until the result fields are
    // filled.
    KubFibeTrakBuffer* lines = run.lines.get();
    clock.mark("engine");
    if (!track_mask.empty()) {
      // Lines end where they leave the mask; marking, selection and the summary follow the cut lines.
      const KubIntVector3D origin{0, 0, 0};
      const KubIntSize3D size{geometry.size[0], geometry.size[1], geometry.size[2]};
      std::unique_ptr<VoxelMask, void (*)(VoxelMask*)> m(new_voxel_mask(&origin, &size, &size, KUB_VOXEL_MASK_BYTES),
                                                         delete_voxel_mask);
      if (!m)
        return fail(err, "out of memory");
      std::memcpy(m->data, track_mask.data(), track_mask.size());
      // The cut comes before the marking because the marks depend on what remains: a line that met
      // a target only beyond the mask must no longer count. The result of the target marking goes
      // on to select_visible_pairs, and the summary comes last, replacing the text in the study.
      cut_at_mask(lines, m.get());
      const int32_t targets = mark_target_lines(lines);
      mark_avoidance_lines(lines);
      select_visible_pairs(lines, targets);
      char text[kub_summary_string_size] = "";
      make_trakline_object_group(lines, text);
      compose_tracking_summary(lines, s, s->summary_string, sizeof s->summary_string);
      clock.mark("mask");
    }
    r.seeds = lines->nSeedCandidates;
    int64_t written = 0;
    if (track_format_of(o.out_path) == TrackFormat::txt) {
      // A count of 0 can be right, when no line is drawn. It is a failure only if there are drawn
      // lines after all; a file that does not exist afterwards is one in any case.
      written = dump_trakline_buffer(lines, o.out_path.c_str());
      if ((written == 0 && !collect_drawn_lines(lines).empty()) || !std::filesystem::exists(o.out_path, ec))
        return fail(err, "cannot write \"" + o.out_path + "\"");
    } else if ((written = write_drawn_lines(o.out_path, lines, geometry, threads, error)) < 0) {
      return fail(err, error);
    }
    clock.mark("write");
    s->status = KUB_STUDY_DONE;
    // The pairs left after a mask cut, whereas written is the count that the writer returned.
    r.tracked = lines->nPairs;
    r.summary = s->summary_string;
    r.written = static_cast<int32_t>(written);
    out << s->summary_string;
    out << "Wrote " << r.written << " lines to " << o.out_path << "\n";
    // Filled only on success; after a failure the caller's object is as it was.
    if (result)
      *result = std::move(r);
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory");
  }
}

} // namespace kub::cli
