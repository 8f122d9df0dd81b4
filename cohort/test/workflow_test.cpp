// The Snakemake workflow on one machine: three phantom subjects (two noise seeds, one with a mirrored
// gradient table), every participant and group output, and the table's flag on the mirrored one.

#include "cohort/bids.h"
#include "cohort/qc.h"
#include "cohort_test_util.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the Snakemake workflow as a child process and checks what it leaves on disk. The first test
// lets it compute three phantom subjects in full, then looks for the files of each subject and of
// the group and reads the group tables back. The second test only plans the jobs and counts the
// participant labels in the printed commands. Both need snakemake on PATH and are skipped without
// it, and both wait for the child to end before they read its log.
TEST(SnakemakeWorkflow, RunsEverySubjectAndTheGroup) {
  const std::string snakemake = cohort_test::find_program({"snakemake"});
  if (snakemake.empty())
    GTEST_SKIP() << "no snakemake on PATH (scripts/bootstrap installs it)";
  cli_test::TempDir dir;
  const std::string bids = dir.file("bids"), out = dir.file("derivatives");
  cohort_test::add_phantom_run(bids, "01", "", 11);
  cohort_test::add_phantom_run(bids, "02", "", 12);
  cohort_test::add_phantom_run(bids, "03", "", 13, "y");
  // Snakemake gets a directory of its own to work in, apart from the dataset and the derivatives.
  fs::create_directories(dir.file("work"));
  const std::string log = dir.file("snakemake.log");
  cohort_test::ChildProcess child({snakemake,
                                   "-s",
                                   std::string(KUB_SOURCE_DIR) + "/workflows/Snakefile",
                                   "--directory",
                                   dir.file("work"),
                                   "--cores",
                                   "3",
                                   "--quiet",
                                   "--config",
                                   "bids=" + bids,
                                   "out=" + out,
                                   std::string("ryx_batch=") + KUB_RYX_BATCH_PATH,
                                   "participant_args=--track --seed-sphere -15,-9.6,-1,3"},
                                  log);
  ASSERT_TRUE(child.started());
  const int status = child.wait(std::chrono::seconds(120));
  // The job logs are gathered before the status is asserted, because the assertion ends the test
  // and its message is the only place they are shown.
  std::string logs;
  for (const char* sub : {"sub-01", "sub-02", "sub-03", "group"})
    logs += std::string(sub) + ":\n" + cohort_test::read_text(out + "/logs/" + sub + ".log");
  ASSERT_EQ(status, 0) << cohort_test::read_text(log) << logs;

  const char* const maps[] = {"fa", "md", "ad", "rd", "s0", "diffusivity"};
  for (const char* sub : {"sub-01", "sub-02", "sub-03"}) {
    const std::string base = out + "/" + sub + "/dwi/" + sub + "_space-dwi_model-tensor";
    for (const char* m : maps) {
      EXPECT_TRUE(fs::is_regular_file(base + "_param-" + m + "_dwimap.nii.gz")) << base << " " << m;
      EXPECT_TRUE(fs::is_regular_file(base + "_param-" + m + "_dwimap.json")) << base << " " << m;
    }
    for (const std::string& f : {base + "_tractogram.trx",
                                 base + "_param-fa_profile.tsv",
                                 base + "_param-md_profile.tsv",
                                 out + "/" + sub + "/dwi/" + sub + "_qc.tsv",
                                 out + "/" + sub + "/figures/" + sub + "_desc-fa_mosaic.png",
                                 out + "/" + sub + ".html",
                                 out + "/logs/" + sub + ".log"})
      EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  for (const char* f : {"dataset_description.json", "group_qc.tsv", "group_profiles.tsv", "group.html"})
    EXPECT_TRUE(fs::is_regular_file(out + "/" + f)) << f;

  const auto table = cohort_test::lines_of(cohort_test::read_text(out + "/group_qc.tsv"));
  // One header and one row for each of the three subjects.
  ASSERT_EQ(table.size(), 4u);
  const auto head = cohort_test::cells_of(table[0]);
  // If the name is not in the header, find returns the end and the index equals the header's size,
  // which the assertion below catches before the index is used.
  const auto column = std::find(head.begin(), head.end(), "gradient_check") - head.begin();
  const auto lines_column = std::find(head.begin(), head.end(), "lines") - head.begin();
  ASSERT_LT(static_cast<size_t>(column), head.size());
  // Only the start of the cell is compared, by rfind at position 0. The third subject's y axis is
  // mirrored, but in the phantom's single plane a flip of x repairs that too, so flip-x and flip-y
  // both pass.
  const char* const expected[] = {"ok", "ok", "flip"};
  for (size_t i = 1; i < 4; ++i) {
    const auto row = cohort_test::cells_of(table[i]);
    ASSERT_EQ(row.size(), head.size()) << table[i];
    EXPECT_EQ(row[0], "0" + std::to_string(i));
    EXPECT_EQ(row[static_cast<size_t>(column)].rfind(expected[i - 1], 0), 0u) << table[i];
    // A cell of n/a would make stoi throw, so this also shows that the tracking asked for in
    // participant_args took place.
    EXPECT_GT(std::stoi(row[static_cast<size_t>(lines_column)]), 10) << table[i];
  }
  const auto profiles = cohort_test::lines_of(cohort_test::read_text(out + "/group_profiles.tsv"));
  // One header, then three subjects with two profiles each, FA and MD, of 100 nodes: 601 lines.
  EXPECT_EQ(profiles.size(), 1u + 3 * 2 * 100);
}

} // namespace

namespace {

// Which subjects a run takes: every sub-* by default, else the labels given, whatever form the
// command line's YAML gives them (numbers lose their leading zeros there).
TEST(SnakemakeWorkflow, ParticipantsAreTheLabelsGivenInAnyForm) {
  const std::string snakemake = cohort_test::find_program({"snakemake"});
  if (snakemake.empty())
    GTEST_SKIP() << "no snakemake on PATH (scripts/bootstrap installs it)";
  cli_test::TempDir dir;
  // Empty dwi directories are enough here, since the jobs are planned but not run.
  for (const char* s : {"sub-01", "sub-02", "sub-10"})
    fs::create_directories(dir.file("bids/") + s + "/dwi");
  struct Case {
    std::string participants; // "" for none given
    std::vector<std::string> labels;
  };
  // With no labels given, all three directories are taken. A bare number has to find its directory
  // again, so 1 becomes 01 while 10 stays as it is, and a label may come with or without its sub-
  // prefix, alone, in a spaced string or in a YAML list.
  const Case cases[] = {{"", {"01", "02", "10"}},
                        {"participants=01", {"01"}},
                        {"participants=1 10", {"01", "10"}},
                        {"participants=[2, sub-10]", {"02", "10"}},
                        {"participants=sub-02", {"02"}}};
  int serial = 0;
  for (const Case& c : cases) {
    // The number is raised only in the second name, so the work directory and the log of one case
    // share it, and no case meets the state another one left behind.
    const std::string work = dir.file("work" + std::to_string(serial)),
                      log = dir.file("dry" + std::to_string(serial++));
    fs::create_directories(work);
    // The option -n makes this a dry run and -p prints the shell command of each job, which is the
    // text searched below.
    std::vector<std::string> argv = {snakemake,
                                     "-s",
                                     std::string(KUB_SOURCE_DIR) + "/workflows/Snakefile",
                                     "--directory",
                                     work,
                                     "--cores",
                                     "1",
                                     "-n",
                                     "-p",
                                     "--config",
                                     "bids=" + dir.file("bids"),
                                     "out=" + dir.file("out")};
    // This has to stay at the end of the arguments, where it is read as one more value of
    // --config.
    if (!c.participants.empty())
      argv.push_back(c.participants);
    cohort_test::ChildProcess child(argv, log);
    // The wait also returns -1 if the process could not be started, so no separate check is
    // needed.
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << cohort_test::read_text(log);
    const std::string text = cohort_test::read_text(log);
    size_t found = 0;
    for (size_t at = text.find("--participant-label "); at != std::string::npos;
         at = text.find("--participant-label ", at + 1))
      ++found;
    // The count catches a subject taken twice or one too many, which the search for each label
    // would let through.
    EXPECT_EQ(found, c.labels.size()) << c.participants << "\n" << text;
    // The space after the label keeps a longer one from matching, as 01 would otherwise be found
    // in 011.
    for (const std::string& l : c.labels)
      EXPECT_NE(text.find("--participant-label " + l + " "), std::string::npos) << c.participants << ": " << l;
  }
}

} // namespace
