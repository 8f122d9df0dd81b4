// The study commands on study object and session files made here: tracking along a known fiber into
// every line format, statistics over the stored box or a given one, and a whole session analysed.

#include "cli/batch_commands.h"
#include "testing/cli_test_util.h"
#include "files/object_files.h"
#include "files/work_session.h"
#include "objects/app_context.h"
#include "objects/study_object.h"
#include "objects/slice_view_state.h"
#include "objects/study_analysis.h"
#include "base/console.h"
#include "base/atomic_file.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

namespace {

void quiet(const char*, void*) {}

struct RunResult {
  int status;
  std::string out, err;
};

RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = kub::cli::run_ryx_batch(args, out, err);
  return {status, out.str(), err.str()};
}

// Fiber along x everywhere but the empty plane x = 0; negative determinant, FSL bvecs as they are.
const double k_affine[3][4] = {{-2, 0, 0, 20}, {0, 2, 0, -8}, {0, 0, 2, -7}};

class BatchStudies : public ::testing::Test {
protected:
  void SetUp() override {
    kub::set_console_sink(quiet, nullptr);
    dwi = cli_test::make_dwi({1, 0, 0});
    nii = dir.file("dwi.nii.gz");
    cli_test::write_dwi_nifti(nii, dwi, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
    cli_test::write_fsl(dir.file("dwi"), dwi, false);
  }
  void TearDown() override {
    delete_app_context(app);
    kub::set_console_sink(nullptr, nullptr);
  }

  // An application context of our own holding the data set, as the workstation would have it.
  void open_context() {
    ASSERT_EQ(app, nullptr);
    app = new_app_context();
    ASSERT_NE(app, nullptr);
    kub::cli::NiftiDwi d;
    std::string error;
    ASSERT_TRUE(kub::cli::read_nifti_dwi(nii, kub::cli::NiftiDwiOptions{}, d, error)) << error;
    app->volume = d.volume.release();
    app->dti_data = d.dti.release();
    ASSERT_EQ(create_object_lists(), 1);
    reset_study_object_counters(); // ids and labels from 0 / 1 whatever ran before
    compute_seed_spacings();
  }
  STUDY_OBJECT* tracking_study(float radius) {
    STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
    EXPECT_NE(s, nullptr);
    set_seed(s, radius);
    return s;
  }
  // The seed sphere as if drawn in the panel. A study keeps it only while it is current: adding another
  // study stores the panel's own view into it first.
  static void set_seed(STUDY_OBJECT* s, float radius) {
    s->ft.seed.selection_mode = KUB_SELECTION_SPHERE;
    s->ft.seed.geometry->center = {5.0f, 4.0f, 4.0f};
    s->ft.seed.geometry->radius = radius;
  }
  STUDY_OBJECT* statistics_study() {
    STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
    EXPECT_NE(s, nullptr);
    *s->vs.region.box->origin = {2, 2, 2};
    *s->vs.region.box->size = {4, 3, 3};
    return s;
  }
  void close_context() {
    delete_app_context(app);
    ASSERT_EQ(app, nullptr);
  }

  cli_test::TempDir dir;
  cli_test::SyntheticDwi dwi;
  std::string nii;
};

// Nodes of the .tck lines, RAS mm.
std::vector<std::vector<KubVector3D>> read_tck(const std::string& path) {
  const std::vector<uint8_t> b = cli_test::read_bytes(path);
  const std::string text(b.begin(), b.end());
  const size_t at = text.find("file: . ");
  std::vector<std::vector<KubVector3D>> lines(1);
  if (at == std::string::npos)
    return {};
  for (size_t p = std::stoul(text.substr(at + 8)); p + 12 <= b.size(); p += 12) {
    float v[3];
    std::memcpy(v, b.data() + p, 12);
    if (std::isinf(v[0]))
      break;
    if (std::isnan(v[0]))
      lines.emplace_back();
    else
      lines.back().push_back({v[0], v[1], v[2]});
  }
  lines.pop_back();
  return lines;
}

TEST_F(BatchStudies, TrackFollowsTheFiberIntoEveryFormat) {
  open_context();
  tracking_study(0.3f);
  const std::string study = dir.file("ft.study");
  ASSERT_EQ(write_study_object_file(study.c_str()), 0);
  close_context();

  RunResult r = run({"track", nii, "--study", study, "--out", dir.file("lines.tck"), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Seed Points:   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tracked Lines:   "), std::string::npos);
  const auto lines = read_tck(dir.file("lines.tck"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(r.out.find("Wrote " + std::to_string(lines.size()) + " lines"), std::string::npos) << r.out;
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), 3u);
    // Along voxel x, which the affine maps to -x in RAS: y and z stay those of the seed sphere.
    EXPECT_GT(std::fabs(line.front().x - line.back().x), 6.0f);
    for (const KubVector3D& p : line) {
      EXPECT_NEAR(p.y, 2 * 4 - 8, 0.8f);
      EXPECT_NEAR(p.z, 2 * 4 - 7, 0.8f);
      EXPECT_LT(p.x, 20.0f - 2 * 0.3f); // stops where the So sample falls under So_min, before x = 0
    }
  }
  // The same study into the dump format and .trk: the same number of lines.
  r = run({"track", nii, "--study", study, "--out", dir.file("lines.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> t = cli_test::read_bytes(dir.file("lines.txt"));
  const std::string dump(t.begin(), t.end());
  const size_t from = dump.find("<Dump result is from here>");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(std::stoul(dump.substr(dump.find('\n', from) + 1)), lines.size());
  r = run({"track", nii, "--study", study, "--out", dir.file("lines.trk")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> trk = cli_test::read_bytes(dir.file("lines.trk"));
  ASSERT_GE(trk.size(), 1000u);
  int32_t count = 0;
  std::memcpy(&count, trk.data() + 988, 4);
  EXPECT_EQ(static_cast<size_t>(count), lines.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(trk.data() + 948), 3), "LAS");

  // A statistics study is not something to track.
  open_context();
  statistics_study();
  ASSERT_EQ(write_study_object_file(dir.file("vs.study").c_str()), 0);
  close_context();
  r = run({"track", nii, "--study", dir.file("vs.study"), "--out", dir.file("x.tck")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a Vs study"), std::string::npos) << r.err;
}

TEST_F(BatchStudies, TrackRunsFiberModelingStudies) {
  // A longer volume so that the seed spacing (width / 256 units) keeps the seed count small.
  dwi = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {32, 12, 12});
  cli_test::write_dwi_nifti(nii, dwi, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
  open_context();
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_MODELING);
  ASSERT_NE(s, nullptr);
  s->fm.seed.selection_mode = KUB_SELECTION_SPHERE;
  s->fm.seed.geometry->center = {16.0f, 6.0f, 6.0f};
  s->fm.seed.geometry->radius = 2.5f;
  ASSERT_EQ(write_study_object_file(dir.file("fm.study").c_str()), 0);
  close_context();
  const RunResult r = run({"track", nii, "--study", dir.file("fm.study"), "--out", dir.file("fm.trx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tracked Lines:   "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Wrote 0 lines"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("fm.trx")));
}

TEST_F(BatchStudies, StatsUseTheStoredBoxOrTheGivenOne) {
  open_context();
  statistics_study();
  const std::string study = dir.file("vs.study");
  ASSERT_EQ(write_study_object_file(study.c_str()), 0);
  close_context();
  RunResult r = run({"stats", nii, "--study", study});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tensors: 36\nValid Tensors: 36\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  FA:  0.80 - 0.80 (0.80/0.00)"), std::string::npos) << r.out;
  r = run({"stats", nii, "--study", study, "--box", "1", "1", "1", "2", "2", "2", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream csv(r.out);
  std::string header, so, fa;
  std::getline(csv, header);
  std::getline(csv, so);
  std::getline(csv, fa);
  EXPECT_EQ(header, "measure,min,max,mean,stdev,tensors,valid_tensors");
  EXPECT_EQ(so, "So,1000,1000,1000,0,8,8");
  EXPECT_EQ(fa.rfind("FA,0.79", 0), 0u) << fa;
  // The box reaching into the empty plane: those voxels are examined but not valid.
  r = run({"stats", nii, "--study", study, "--box", "0", "0", "0", "2", "1", "1", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(",2,1\n"), std::string::npos) << r.out;
  // A box of 2^31 - 1 voxels a side is the whole volume (720 voxels, 648 in the signal), not an empty one.
  r = run({"stats", nii, "--study", study, "--box", "0", "0", "0", "2147483647", "2147483647", "2147483647"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tensors: 720\nValid Tensors: 648\n"), std::string::npos) << r.out;
}

TEST_F(BatchStudies, SessionWritesASummaryPerStudyAndLinesForTracking) {
  open_context();
  STUDY_OBJECT* ft = tracking_study(0.3f);
  STUDY_OBJECT* vs = statistics_study();
  set_seed(ft, 0.3f);
  std::snprintf(vs->label, sizeof vs->label, "%s", "../Left box: FA");
  const std::string session = dir.file("work.session");
  ASSERT_EQ(write_work_session_file(session.c_str()), 0);
  close_context();
  const std::string out = dir.file("results");
  RunResult r = run({"session", session, "--analyze", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 studies analysed"), std::string::npos) << r.out;
  const std::vector<uint8_t> summary = cli_test::read_bytes(out + "/0_Fiber_tracking_1.txt");
  EXPECT_NE(std::string(summary.begin(), summary.end()).find("Tracked Lines:"), std::string::npos);
  EXPECT_FALSE(read_tck(out + "/0_Fiber_tracking_1.tck").empty());
  const std::vector<uint8_t> st = cli_test::read_bytes(out + "/1_Left_box_FA.txt");
  EXPECT_NE(std::string(st.begin(), st.end()).find("Tensors: 36\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out + "/1_Left_box_FA.tck"));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

// A line file the disk did not take is not listed among the session's results, and the run fails.
TEST_F(BatchStudies, SessionListsOnlyTheLineFilesItWrote) {
  open_context();
  STUDY_OBJECT* ft = tracking_study(0.3f);
  set_seed(ft, 0.3f);
  const std::string session = dir.file("work.session");
  ASSERT_EQ(write_work_session_file(session.c_str()), 0);
  close_context();
  const std::string out = dir.file("results");
  kub::set_atomic_file_write_failure(1); // the first file written: the study's .tck
  RunResult r = run({"session", session, "--analyze", "--out", out});
  kub::set_atomic_file_write_failure(0);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(out + "/0_Fiber_tracking_1.tck"));
  EXPECT_NE(r.out.find("0_Fiber_tracking_1.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".tck"), std::string::npos) << r.out;
}

TEST_F(BatchStudies, SessionRunsEveryStudyAsTheWorkstationDoes) {
  dwi = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {32, 12, 12});
  cli_test::write_dwi_nifti(nii, dwi, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
  open_context();
  app->dti_data->voxel_size = 2.0f;
  STUDY_OBJECT* ft = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  STUDY_OBJECT* fm = add_new_study_object(KUB_STUDY_FIBER_MODELING);
  STUDY_OBJECT* vs = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  ASSERT_TRUE(ft && fm && vs);
  app->current_study_id = -1; // nothing current: no panel is stored into a study from here on
  // Tracking from a sphere to a freehand target drawn on the axial slice through it (lines run in it).
  ft->ft.seed.geometry->center = {16.0f, 6.0f, 6.0f};
  ft->ft.seed.geometry->radius = 1.2f;
  SliceViewState* t = ft->ft.target.geometry;
  ft->ft.target.selection_mode = KUB_SELECTION_FREEHAND;
  t->center = {16.0f, 6.0f, 6.0f};
  t->num_points = 4; // x 20 - 24, y 4 - 8 at the scale 512 / 32 = 16
  t->points[0] = {192, 96};
  t->points[1] = {256 - 1, 96};
  t->points[2] = {256 - 1, 160};
  t->points[3] = {192, 160};
  rebuild_freehand_mask(t);
  update_slice_view_state(t);
  fm->fm.seed.geometry->center = {16.0f, 6.0f, 6.0f};
  fm->fm.seed.geometry->radius = 1.2f;
  vs->vs.region.selection_mode = KUB_SELECTION_SPHERE;
  vs->vs.region.geometry->center = {12.0f, 6.0f, 6.0f};
  vs->vs.region.geometry->radius = 2.0f;
  const std::string session = dir.file("work.session");
  ASSERT_EQ(write_work_session_file(session.c_str()), 0);
  // The workstation's analysis of each, here.
  std::string summaries[3];
  STUDY_OBJECT* studies[3] = {ft, fm, vs};
  for (int i = 0; i < 3; ++i) {
    app->current_study_id = studies[i]->id;
    perform_current_study(0);
    summaries[i] = studies[i]->summary_string;
  }
  close_context();
  EXPECT_EQ(summaries[0].find("Drawn Lines:   0\n"), std::string::npos) << summaries[0];
  EXPECT_EQ(summaries[0].find("Tracked Lines:   0\n"), std::string::npos) << summaries[0];

  const std::string out = dir.file("results");
  const RunResult r = run({"session", session, "--analyze", "--out", out, "--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* names[3] = {"/0_Fiber_tracking_1.txt", "/1_Fiber_modeling_1.txt", "/2_Voxel_statistics_1.txt"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const std::vector<uint8_t> b = cli_test::read_bytes(out + names[i]);
    EXPECT_EQ(std::string(b.begin(), b.end()), summaries[i]);
  }
}

} // namespace
