// The BIDS App levels in-process: discovery (sessions, inherited tables, bad input), every participant
// output with its sidecar, the tensor's component order and frame, tracking with profiles, and the
// group tables.

#include "cohort/bids.h"
#include "cohort/qc.h"
#include "cohort_test_util.h"
#include "formats/nifti_io.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

namespace fs = std::filesystem;
using cohort_test::run;

// The map names as they appear after "_param-" in the output file names.
const char* const maps[] = {"fa", "md", "ad", "rd", "s0", "diffusivity"};

// True for a regular file only, so a folder of the same name does not pass.
bool exists(const std::string& p) { return fs::is_regular_file(p); }

// Builds one dataset with good and bad subjects and calls find_dwi_runs three times on it: for
// everyone, for chosen labels, and with a dataset folder that does not exist.
TEST(Bids, DiscoveryFindsSessionsAndInheritedTablesAndNamesEveryProblem) {
  cli_test::TempDir dir;
  const std::string bids = dir.file("bids");
  cohort_test::add_phantom_run(bids, "01", "", 1);
  cohort_test::add_phantom_run(bids, "02", "A", 2);
  cohort_test::add_phantom_run(bids, "02", "B", 3);
  // sub-03: an acq entity and its tables inherited from the top level (for that acq only).
  cohort_test::add_phantom_run(bids, "03", "", 4);
  // The tables move to the dataset's top folder and lose their "sub-03" part, so nothing beside
  // the image matches it any more and the run can only be found through inheritance.
  fs::rename(bids + "/sub-03/dwi/sub-03_dwi.nii.gz", bids + "/sub-03/dwi/sub-03_acq-multi_dwi.nii.gz");
  fs::rename(bids + "/sub-03/dwi/sub-03_dwi.bval", bids + "/acq-multi_dwi.bval");
  fs::rename(bids + "/sub-03/dwi/sub-03_dwi.bvec", bids + "/acq-multi_dwi.bvec");
  // sub-04: anatomy only; sub-05: no .bvec.
  fs::create_directories(bids + "/sub-04/anat");
  // The content need not be an image: the subject only has to exist with no dwi folder.
  cli_test::write_text(bids + "/sub-04/anat/sub-04_T1w.nii.gz", "x");
  cohort_test::add_phantom_run(bids, "05", "", 5);
  fs::remove(bids + "/sub-05/dwi/sub-05_dwi.bvec");

  kub::cohort::BidsRequest rq;
  rq.bids_dir = bids;
  rq.out_dir = dir.file("out");
  std::vector<std::string> problems;
  auto runs = kub::cohort::find_dwi_runs(rq, problems);
  // The four are sub-01, both sessions of sub-02, and sub-03; sub-04 and sub-05 turn into problems
  // instead. The indices below rely on runs coming back in subject and session order.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1].stem, "sub-02_ses-A");
  EXPECT_EQ(runs[1].session, "A");
  EXPECT_EQ(runs[1].out_dir, dir.file("out") + "/sub-02/ses-A/dwi");
  EXPECT_EQ(runs[3].stem, "sub-03_acq-multi");
  EXPECT_EQ(runs[3].bval, bids + "/acq-multi_dwi.bval");
  EXPECT_EQ(runs[3].bvec, bids + "/acq-multi_dwi.bvec");
  // Problems follow subject order too, and each must name the path that was looked for, so a user
  // can see what to add.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("sub-04: no DWI run"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find(bids + "/sub-04/dwi"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find(bids + "/sub-05/dwi/sub-05_dwi.bvec\" is missing"), std::string::npos) << problems[1];

  // Label 02 brings both of its sessions. The faults of sub-04 and sub-05 must not show up now,
  // since nobody asked for them; the list is cleared so that the count covers this call alone.
  rq.labels = {"02", "99"};
  problems.clear();
  runs = kub::cohort::find_dwi_runs(rq, problems);
  EXPECT_EQ(runs.size(), 2u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("participant label \"99\": no subject folder \"" + bids + "/sub-99\""), std::string::npos)
      << problems[0];

  // A missing dataset folder yields one problem naming it, not one for each label still set in the
  // request.
  rq.bids_dir = dir.file("nothing");
  problems.clear();
  EXPECT_TRUE(kub::cohort::find_dwi_runs(rq, problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(dir.file("nothing")), std::string::npos);
}

// Runs the participant level over two good subjects, two broken ones and a label without a folder,
// then the group level over what was written. The second half depends on the files of the first.
TEST(Bids, ParticipantWritesEveryMapWithItsSidecarAndBadSubjectsDoNotStopTheOthers) {
  cli_test::TempDir dir;
  const std::string bids = dir.file("bids"), out = dir.file("out");
  cohort_test::add_phantom_run(bids, "01", "", 1);
  // This subject is built with "y" as its last argument, and it is the one whose QC row must carry
  // a flip flag below.
  cohort_test::add_phantom_run(bids, "02", "A", 2, "y");
  cohort_test::add_phantom_run(bids, "05", "", 5);
  fs::remove(bids + "/sub-05/dwi/sub-05_dwi.bval");
  // A run whose file is not NIfTI at all.
  fs::create_directories(bids + "/sub-06/dwi");
  // The two tables agree with each other, two entries each, so the failure has to come from the
  // image itself.
  cli_test::write_text(bids + "/sub-06/dwi/sub-06_dwi.nii.gz", "not an image");
  cli_test::write_text(bids + "/sub-06/dwi/sub-06_dwi.bval", "0 1000\n");
  cli_test::write_text(bids + "/sub-06/dwi/sub-06_dwi.bvec", "0 1\n0 0\n0 0\n");

  // Mixes both spellings of the label option, labels with and without "sub-", and several values
  // after one option. The errors expected for 05, 06 and 77 show that the second occurrence adds
  // to the first and does not replace it.
  auto r = run({"bids",
                bids,
                out,
                "participant",
                "--participant-label",
                "sub-01",
                "02",
                "05",
                "--participant_label",
                "06",
                "77",
                "--threads",
                "2",
                "--track",
                "--seeds",
                "400"});
  // Any failed subject makes the status 1, although sub-01 and sub-02 are written in full.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Err: \"" + bids + "/sub-05/dwi/sub-05_dwi.bval\" is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Err: \"" + bids + "/sub-06/dwi/sub-06_dwi.nii.gz\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("participant label \"77\""), std::string::npos) << r.err;

  // Where a good run's files lie, their common name, and whether the gradient check should flag
  // it.
  struct Run {
    std::string dir, stem;
    bool flagged;
  };
  const Run runs[] = {{out + "/sub-01/dwi", "sub-01", false}, {out + "/sub-02/ses-A/dwi", "sub-02_ses-A", true}};
  for (const Run& x : runs) {
    const std::string base = x.dir + "/" + x.stem + "_space-dwi_model-tensor";
    for (const char* m : maps) {
      EXPECT_TRUE(exists(base + "_param-" + m + "_dwimap.nii.gz")) << base << " " << m;
      const std::string json = cohort_test::read_text(base + "_param-" + m + "_dwimap.json");
      EXPECT_NE(json.find("\"Model\": {"), std::string::npos) << m;
      EXPECT_NE(json.find("\"Units\": "), std::string::npos) << m;
      EXPECT_NE(json.find("\"OrientationEncoding\": "), std::string::npos) << m;
    }
    EXPECT_TRUE(exists(base + "_tractogram.trx"));
    EXPECT_TRUE(exists(base + "_param-fa_profile.tsv"));
    EXPECT_TRUE(exists(base + "_param-md_profile.tsv"));
    // The first six characters are the subject: "sub-02_ses-A" gives "sub-02". This holds only
    // while the labels here have two characters. Figures and page belong to the subject, not to
    // the session.
    EXPECT_TRUE(exists(out + "/" + x.stem.substr(0, 6) + "/figures/" + x.stem + "_desc-fa_mosaic.png"));
    const std::string page = cohort_test::read_text(out + "/" + x.stem.substr(0, 6) + ".html");
    EXPECT_NE(page.find("<svg class=\"profile\""), std::string::npos) << "profiles plotted";
    EXPECT_NE(page.find("Along-tract FA ("), std::string::npos);
    // One header and one row. The header is compared with qc_tsv_header itself, so a new column
    // does not break this test.
    const auto qc = cohort_test::lines_of(cohort_test::read_text(x.dir + "/" + x.stem + "_qc.tsv"));
    ASSERT_EQ(qc.size(), 2u);
    EXPECT_EQ(qc[0], kub::cohort::qc_tsv_header());
    // Checked both ways: the flag must be there for sub-02 and must be absent for sub-01, so a
    // check that flags everything fails as well.
    EXPECT_EQ(qc[1].find("flip-") != std::string::npos, x.flagged) << qc[1];
  }
  // The six volumes mean nothing without their order and frame, so the sidecar has to state both;
  // "ijk" is the voxel index frame.
  const std::string tensor_json =
      cohort_test::read_text(out + "/sub-01/dwi/sub-01_space-dwi_model-tensor_param-diffusivity_dwimap.json");
  EXPECT_NE(tensor_json.find("\"Components\": [\"D11\", \"D12\", \"D13\", \"D22\", \"D23\", \"D33\"]"),
            std::string::npos);
  EXPECT_NE(tensor_json.find("\"Reference\": \"ijk\""), std::string::npos);
  EXPECT_NE(tensor_json.find("\"Units\": \"mm^2/s\""), std::string::npos);
  const std::string description = cohort_test::read_text(out + "/dataset_description.json");
  EXPECT_NE(description.find("\"DatasetType\": \"derivative\""), std::string::npos);
  EXPECT_NE(description.find("\"GeneratedBy\": ["), std::string::npos);
  EXPECT_FALSE(fs::exists(out + "/sub-05")) << "nothing written for a subject that failed";

  // Group: one row per run, the profiles one row per run, map and node.
  r = run({"bids", bids, out, "group"});
  // A subject in the dataset without output is only a warning at group level, so the status is 0
  // here, unlike the participant run above.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: sub-05: no participant output"), std::string::npos) << r.err;
  const auto table = cohort_test::lines_of(cohort_test::read_text(out + "/group_qc.tsv"));
  ASSERT_EQ(table.size(), 3u);
  // rfind with position 0 matches at the start of the line only. A run without a session has "n/a"
  // in that column, so the columns stay aligned.
  EXPECT_EQ(table[1].rfind("01\tn/a\tsub-01\t", 0), 0u) << table[1];
  EXPECT_EQ(table[2].rfind("02\tA\tsub-02_ses-A\t", 0), 0u) << table[2];
  const auto profiles = cohort_test::lines_of(cohort_test::read_text(out + "/group_profiles.tsv"));
  // One header, then 2 runs times 2 maps (FA and MD) times 100 nodes: 401 lines.
  ASSERT_EQ(profiles.size(), 1u + 2 * 2 * 100);
  EXPECT_EQ(profiles[0], "participant_id\tsession_id\trun\tparam\tnode\tmean\tsd\tlines");
  EXPECT_EQ(profiles[1].rfind("01\tn/a\tsub-01\tfa\t0\t", 0), 0u) << profiles[1];
  const std::string page = cohort_test::read_text(out + "/group.html");
  EXPECT_NE(page.find("href=\"sub-01.html\""), std::string::npos);
  // The page names the absent subject too, so a reader who never saw the console output still
  // learns of it.
  EXPECT_NE(page.find("sub-05: no participant output"), std::string::npos);
}

// Checks the tensor volumes by value against a fibre whose tensor can be worked out by hand, with
// a direction chosen so that a wrong order or a mirrored axis changes the numbers.
TEST(Bids, TensorComponentsAreInOrderInTheVoxelFrame) {
  cli_test::TempDir dir;
  const std::string bids = dir.file("bids");
  fs::create_directories(bids + "/sub-01/dwi");
  // Fiber along (1, 1, 0) of the voxel frame, FSL bvecs (x negated for the positive determinant), on
  // anisotropic voxels: the maps stay on the acquired grid.
  const cli_test::SyntheticDwi d = cli_test::make_dwi({1, 1, 0});
  const double affine[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 2.5, -7}};
  cli_test::write_dwi_nifti(
      bids + "/sub-01/dwi/sub-01_dwi.nii.gz", d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(bids + "/sub-01/dwi/sub-01_dwi", d, true);
  const auto r = run({"bids", bids, dir.file("out"), "participant", "--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  kub::cli::NiftiImage t;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_image(
      dir.file("out/sub-01/dwi/sub-01_space-dwi_model-tensor_param-diffusivity_dwimap.nii.gz"), t, error))
      << error;
  // Volumes run along the fourth axis. Index 0 of dims is not an axis, so dims[1] to dims[3] are
  // compared with size[0] to size[2].
  ASSERT_EQ(t.dims[4], 6);
  EXPECT_EQ(t.dims[1], d.size[0]);
  EXPECT_EQ(t.dims[3], d.size[2]);
  // The 2.5 mm slice spacing must come back unchanged, which shows that the output was not
  // resampled to cubic voxels.
  EXPECT_FLOAT_EQ(t.geometry.voxel_mm[2], 2.5f);
  const size_t n = d.voxels_per_volume();
  const size_t i = n / 2 + 5; // inside (x > 0)
  // Volumes lie one after another, so component k of voxel i is k whole volumes further on.
  auto c = [&](int k) { return t.voxels[static_cast<size_t>(k) * n + i]; };
  // With u = (1, 1, 0) / sqrt(2), D = radial · I + (axial - radial) · u·uT. That gives D11 = D22 =
  // 1.0e-3, D12 = 0.7e-3 and D33 = 0.3e-3. A mirrored x would turn D12 into -0.7e-3, and an order
  // with D22 in third place would put 1.0e-3 where 0 is expected.
  const float axial = 1.7e-3f, radial = 0.3e-3f;
  EXPECT_NEAR(c(0), 0.5f * (axial + radial), 2e-5f); // D11
  EXPECT_NEAR(c(1), 0.5f * (axial - radial), 2e-5f); // D12
  EXPECT_NEAR(c(2), 0.0f, 2e-5f);                    // D13
  EXPECT_NEAR(c(3), 0.5f * (axial + radial), 2e-5f); // D22
  EXPECT_NEAR(c(4), 0.0f, 2e-5f);                    // D23
  EXPECT_NEAR(c(5), radial, 2e-5f);                  // D33
  kub::cli::NiftiImage ad, rd;
  ASSERT_TRUE(kub::cli::read_nifti_image(
      dir.file("out/sub-01/dwi/sub-01_space-dwi_model-tensor_param-ad_dwimap.nii.gz"), ad, error));
  ASSERT_TRUE(kub::cli::read_nifti_image(
      dir.file("out/sub-01/dwi/sub-01_space-dwi_model-tensor_param-rd_dwimap.nii.gz"), rd, error));
  // The eigenvalues do not depend on the fibre's direction, so AD and RD give back the two input
  // diffusivities directly.
  EXPECT_NEAR(ad.voxels[i], axial, 2e-5f);
  EXPECT_NEAR(rd.voxels[i], radial, 2e-5f);
  // An exact comparison is right here: voxels outside the mask keep the 0 they were initialised
  // with.
  EXPECT_EQ(ad.voxels[0], 0.0f) << "background plane x = 0 is outside the mask";
}

// Each row is one command line that must be refused, with the status it returns and a piece of the
// message that tells the user why.
TEST(Bids, CommandLineRefusals) {
  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 2 stands for a command line that is wrong in itself, status 1 for a valid one whose
  // folder cannot be used, as in the last row. The folders "a" and "b" are placeholders: these
  // rows fail on their arguments. The sphere rows differ in cause: without --track, with a radius
  // of 0, and with blanks in place of commas.
  const Bad bad[] = {
      {{"bids", "a", "b"}, 2, "participant or group"},
      {{"bids", "a", "b", "everyone"}, 2, "\"everyone\""},
      {{"bids", "a", "b", "participant", "--threads", "0"}, 2, "--threads"},
      {{"bids", "a", "b", "participant", "--participant-label"}, 2, "--participant-label"},
      {{"bids", "a", "b", "participant", "--seed-sphere", "1,2,3,4"}, 2, "go with --track"},
      {{"bids", "a", "b", "participant", "--track", "--seed-sphere", "1,2,3,0"}, 2, "radius"},
      {{"bids", "a", "b", "participant", "--track", "--seed-sphere", "1 2 3 4"}, 2, "--seed-sphere"},
      {{"bids", "a", "b", "participant", "--track", "--seed-density", "dense"}, 2, "--seed-density"},
      {{"bids", "a", "b", "participant", "--track", "--fa-min", "2"}, 2, "--fa-min"},
      {{"bids", "a", "b", "participant", "--participant-label", "../x"}, 2, "not a participant label"},
      {{"bids", "/nonexistent/bids", "/nonexistent/out", "group"}, 1, "/nonexistent/out"},
  };
  // Uses EXPECT, so one wrong row does not hide the ones after it; the expected text is printed to
  // tell the rows apart.
  for (const Bad& b : bad) {
    const auto r = run(b.args);
    EXPECT_EQ(r.status, b.status) << b.says << "\n" << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

} // namespace

namespace {

// Participant jobs of one dataset run side by side (what the workflow does) and all write the shared
// dataset description: every job succeeds and the description is whole.
TEST(Bids, ParticipantJobsSideBySideShareTheOutputFolder) {
  cli_test::TempDir dir;
  const std::string bids = dir.file("bids");
  // Also the number of processes running at once in each round.
  constexpr int subjects = 12;
  for (int s = 0; s < subjects; ++s) {
    // Labels run from p0 to p11, and each subject gets its own seed, s + 1. The small grid keeps
    // the many fits short.
    const std::string label = "p" + std::to_string(s);
    const auto r = run({"phantom",
                        bids + "/sub-" + label + "/dwi/sub-" + label + "_dwi.nii.gz",
                        "--size",
                        "12",
                        "12",
                        "8",
                        "--seed",
                        std::to_string(s + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every round takes a new output folder, so the jobs compete three times to create the
  // description and not merely to replace one that is already there.
  for (int round = 0; round < 3; ++round) {
    const std::string out = dir.file("out" + std::to_string(round));
    std::vector<std::unique_ptr<cohort_test::ChildProcess>> jobs;
    // All jobs are started before the first wait below; waiting inside this loop would run them
    // one by one and test nothing. They are real processes, because a lock within one process
    // would not protect a file shared between jobs.
    for (int s = 0; s < subjects; ++s)
      jobs.push_back(std::make_unique<cohort_test::ChildProcess>(std::vector<std::string>{KUB_RYX_BATCH_PATH,
                                                                                          "bids",
                                                                                          bids,
                                                                                          out,
                                                                                          "participant",
                                                                                          "--participant-label",
                                                                                          "p" + std::to_string(s),
                                                                                          "--threads",
                                                                                          "1"},
                                                                 dir.file("job" + std::to_string(s) + ".log")));
    for (int s = 0; s < subjects; ++s) {
      // Each job has its own log, so a failure shows the output of the job that failed.
      const int status = jobs[static_cast<size_t>(s)]->wait(std::chrono::seconds(60));
      EXPECT_EQ(status, 0) << cohort_test::read_text(dir.file("job" + std::to_string(s) + ".log"));
    }
    // Read after every job has ended, so this is the file the last writer left.
    const std::string description = cohort_test::read_text(out + "/dataset_description.json");
    EXPECT_NE(description.find("\"DatasetType\": \"derivative\""), std::string::npos) << description;
    // The closing newline is the last thing in a whole file, so a description cut short at its end
    // fails here even if the type above is present.
    EXPECT_EQ(description.back(), '\n');
  }
}

} // namespace
