// Fiber modeling: lattice steps, control voxel selection and its failures, the interpolated field and
// its one-pass evaluation, the rotated-tensor ADC, the dump file, lines through straight and curved
// fields, and thread-count independence.

#include "dti/fiber_modeling.h"
#include "base/parallel_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dti/gradient_vectors.h"
#include "phantom/phantom.h"
#include "base/console.h"

#include "dti_test_support.h"

namespace {

using dti_test::ConsoleCapture;
using dti_test::make_dti;
using dti_test::SyntheticDti;
using dti_test::Tensor;


// Prolate tensor along x, λ = 1.7, 0.3, 0.3 ×10⁻³.
Tensor along_x(double s0 = 1000.0) { return {{1.7e-3, 0.3e-3, 0.3e-3, 0, 0, 0}, s0}; }


// Returns an owning pointer to a one-channel uint8 volume. The tests set only the voxels they want
// as controls and count on the rest being zero, so a new volume must start cleared or the place
// counts they check would change.
kub::RawVolumePtr make_mask(int nx, int ny, int nz) {
  const KubIntSize3D size{nx, ny, nz};
  return kub::RawVolumePtr{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
}

// Both ends of each range are included, so (2, 6, 1, 6, 2, 3) marks 5 x 6 x 2 = 60 voxels. Nothing
// is checked against the volume size; the caller must keep the box inside the mask.
void mark_box(KubRawVolumeData* mask, int x0, int x1, int y0, int y1, int z0, int z1) {
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        kub_array3d<uint8_t>(mask, 0)[z][y][x] = 1;
}

// The context keeps a bare pointer into seeds, so the vector must outlive the run and must not
// grow after this call. Value initialisation leaves the limit switches at zero, so no stop rule is
// on until a test sets one.
KubFibeModelContext context(std::vector<KubVector3D>& seeds, int max_nodes = 100, float pitch = 0.7f) {
  KubFibeModelContext c{};
  c.maxNodesPerLine = max_nodes;
  c.pitch = pitch;
  c.nSeedCandidates = static_cast<int32_t>(seeds.size());
  c.seedCandidates = seeds.data();
  return c;
}

// Every node of a result, pair by pair, for exact comparisons.
std::vector<float> flatten(const KubFibeTrakBuffer* r) {
  // Both halves of each pair are dereferenced without a check, so this suits only results whose
  // pairs have a forward and a backward line.
  std::vector<float> out;
  for (int32_t i = 0; i < r->nPairs; ++i) {
    for (const KubTrakLineBuffer* h : {r->pairs[i]->forward, r->pairs[i]->backward}) {
      // The node count goes in ahead of the nodes, so a node that moved from one half to the other
      // changes the vector even if the coordinates stay the same. A half of 20 nodes adds 1 + 20 *
      // 6 = 121 floats.
      out.push_back(static_cast<float>(h->nNodes));
      for (int n = 0; n < h->nNodes; ++n)
        out.insert(out.end(), {h->X()[n], h->Y()[n], h->Z()[n], h->L1()[n], h->L2()[n], h->L3()[n]});
    }
  }
  return out;
}

TEST(FiberModeling, LatticeStepByVolumeWidth) {
  // Each pair is {volume width, expected step}. The widths sit on both sides of each change: 64
  // and 65, 128 and 129, 256 and 257.
  const int cases[][2] = {{8, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 4}, {256, 4}, {257, 6}, {300, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(get_control_lattice_step(c[0]), c[1]);
  }
}

TEST(FiberModeling, OddOnlyControlVoxelsFindNoControl) {
  auto d = make_dti(66, 3, 3, [](int, int, int) { return along_x(); }); // 66 wide: step 2
  ASSERT_TRUE(d);
  auto loc = make_mask(66, 3, 3);
  // Marks x = 1, 3, ..., 65 in one row, which is 33 voxels. With a step of 2 the lattice visits
  // even x only, so the places are counted as marked but none becomes a control.
  for (int x = 1; x < 66; x += 2)
    kub_array3d<uint8_t>(loc.get(), 0)[0][0][x] = 1;
  std::vector<KubVector3D> seeds = {{10, 1, 1}};
  auto ctx = context(seeds);
  ConsoleCapture console;
  kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 4, nullptr, nullptr)};
  EXPECT_FALSE(r);
  // The whole text is compared, so an added, dropped or reordered message fails the test. It also
  // fixes where the run gives up: after counting the controls and before any reconstruction.
  EXPECT_EQ(console.text(),
            "Modeling start\n"
            "Buffer OK (1 seeds)\n"
            "Interpolator Initializing\n"
            "Originally 33 places\n"
            "Control tensor loc. volume: 66 x 3 x 3 (x 1)\n"
            ">>>>>>>>>>>> 0 control tensors (pitch:2)<<<<<<<<<<<<<\n"
            "Control voxel NOT found\n"
            "WARNING: Tensor field is NOT created\n");
}

TEST(FiberModeling, ControlsOnOnePlaneEndTheRunNotTheProgram) {
  // every control voxel has x = 0: the x row of the polynomial block is zero and every system singular
  auto d = make_dti(8, 8, 8, [](int, int, int) { return along_x(); });
  ASSERT_TRUE(d);
  auto loc = make_mask(8, 8, 8);
  // One plane of 1 x 6 x 6 = 36 voxels: plenty of controls, so the run gets past selection and
  // fails only when the systems are solved.
  mark_box(loc.get(), 0, 0, 1, 6, 1, 6);
  std::vector<KubVector3D> seeds = {{4, 4, 4}};
  auto ctx = context(seeds);
  ConsoleCapture console;
  kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 4, nullptr, nullptr)};
  EXPECT_FALSE(r);
  EXPECT_NE(console.text().find("Reconstruction of Dxx interpolator failed\n"), std::string::npos);
  EXPECT_NE(console.text().find("WARNING: Tensor field is NOT created\n"), std::string::npos);
  // The success line must be absent as well, since a failed component must not be followed by a
  // report that the interpolator is usable.
  EXPECT_EQ(console.text().find("Interpolator OK"), std::string::npos);
}

TEST(FiberModeling, RefusesUnreadyDataAndMismatchedLocations) {
  auto d = make_dti(8, 8, 8, [](int, int, int) { return along_x(); });
  ASSERT_TRUE(d);
  std::vector<KubVector3D> seeds = {{4, 4, 4}};
  auto ctx = context(seeds);
  {
    // One slice short of the data in z, while x and y agree, so a check of the in-plane size alone
    // would let it through.
    auto loc = make_mask(8, 8, 7);
    ConsoleCapture console;
    EXPECT_EQ(KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 1, nullptr, nullptr), nullptr);
    EXPECT_NE(console.text().find("Err: control tensor location volume does not match the DTI volume\n"
                                "WARNING: Tensor field is NOT created\n"),
              std::string::npos);
  }
  // The flag is cleared on this test's own data, so nothing has to be restored. The mask now
  // matches, which leaves readiness as the only reason to refuse.
  d->dti->ready = 0;
  auto loc = make_mask(8, 8, 8);
  ConsoleCapture console;
  EXPECT_EQ(KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 1, nullptr, nullptr), nullptr);
  // An exact match shows that readiness is checked before the seed buffer is made, because no
  // "Buffer OK" line appears.
  EXPECT_EQ(console.text(), "Modeling start\nDTI data NOT ready\n");
}

// A field whose components vary over the volume, on 60 control voxels.
std::unique_ptr<SyntheticDti> varying_field() {
  // The main axis lies in the x-y plane at angle a, which grows with x and y, so Dxx, Dyy and Dxy
  // trade places over the volume. At the origin a = 0, giving Dxx = 1.5e-3, Dyy = 0.35e-3 and Dxy
  // = 0. Small ramps in y and x vary Dzz and Dyz; Dzx stays zero.
  return make_dti(10, 8, 8, [](int x, int y, int z) {
    const double a = 0.15 * x + 0.1 * y;
    const double c = std::cos(a), s = std::sin(a);
    const double l1 = 1.5e-3 + 0.02e-3 * z, l2 = 0.35e-3;
    return Tensor{{l2 + (l1 - l2) * c * c, l2 + (l1 - l2) * s * s, l2 + 0.01e-3 * y, (l1 - l2) * c * s, 0.01e-3 * x, 0},
                  1000.0};
  });
}

TEST(TensorInterpolator, OnePassEvaluationMatchesTheSixSolutionsBitForBit) {
  auto d = varying_field();
  ASSERT_TRUE(d);
  auto loc = make_mask(10, 8, 8);
  mark_box(loc.get(), 2, 6, 1, 6, 2, 3);
  ConsoleCapture console;
  kub::TensorInterpolatorPtr ip{new_tensor_interpolator(d->dti.get(), loc.get(), 1)};
  ASSERT_TRUE(ip);
  // Asserted first because the comparison below is about the one-pass evaluation, which the packed
  // data belongs to.
  ASSERT_NE(ip->packed, nullptr);
  EXPECT_EQ(ip->nLoc, 60);
  // Pointers are compared, not contents: the six component solutions and the interpolator refer to
  // one shared array of control points. Code that frees or moves it must treat it as a single
  // allocation.
  EXPECT_EQ(ip->locations, ip->Dxx->control_points);
  EXPECT_EQ(ip->Dzx->control_points, ip->Dxx->control_points);
  EXPECT_NE(console.text().find("Originally 60 places\n"), std::string::npos);
  EXPECT_NE(console.text().find(">>>>>>>>>>>> 60 control tensors (pitch:1)<<<<<<<<<<<<<\n"
                              "Component-wise Interpolators OK\ntmpDT data OK\nControl loc & val OK\n"
                              "Reconstruction OK\n"),
            std::string::npos);
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  ASSERT_TRUE(dt);
  // The probes cover a point between controls, the volume corner outside the marked box, a point
  // near the far border, a point exactly on a control voxel, and one outside the volume. The two
  // evaluations must agree under extrapolation too.
  const KubVector3D probes[] = {{3.3f, 2.7f, 2.5f}, {0, 0, 0}, {9.5f, 7.2f, 6.9f}, {4, 4, 2}, {-2, 11, 3}};
  KubRbfSolution3D* comps[6] = {ip->Dxx, ip->Dyy, ip->Dzz, ip->Dxy, ip->Dyz, ip->Dzx};
  for (const auto& p : probes) {
    SCOPED_TRACE(p.x);
    get_interpolated_diffusion_tensor(ip.get(), &p, dt.get());
    // The order must match comps above, because index k pairs a field of dt with its separate
    // solution. The floats are compared exactly, so a change in summation order in either
    // evaluation can break this.
    const float got[6] = {dt->Dxx, dt->Dyy, dt->Dzz, dt->Dxy, dt->Dyz, dt->Dzx};
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(got[k], KUBrbf_RbfInterpolation3D(comps[k], &p)) << "component " << k;
    EXPECT_GE(KUBdti_GetLambda1(dt.get()), KUBdti_GetLambda2(dt.get())); // diagonalised
  }
  // at a control voxel the field returns the measured tensor (float32 LU: 1e-7 mm²/s)
  kub::DiffusionTensorPtr measured{KUBdti_NewDiffusionTensorData(7, 1)};
  // Voxel (4, 3, 2) lies inside the marked box, so it is a control. Elsewhere the interpolated
  // tensor need not equal the measured one.
  const KubIntVector3D v{4, 3, 2};
  KUBdti_CalcDiffusionTensorAtVoxel(d->dti.get(), measured.get(), &v);
  const KubVector3D p{4, 3, 2};
  get_interpolated_diffusion_tensor(ip.get(), &p, dt.get());
  EXPECT_NEAR(dt->Dxx, measured->Dxx, 1e-7);
  EXPECT_NEAR(dt->Dxy, measured->Dxy, 1e-7);
  EXPECT_NEAR(dt->Dyz, measured->Dyz, 1e-7);
}

TEST(TensorInterpolator, ControlVoxelsWithoutSignalAreSkipped) {
  // voxel (3, 3, 3) has no signal at all: its fit is NaN and would poison every component
  auto d = make_dti(8, 8, 8, [](int x, int y, int z) { return x == 3 && y == 3 && z == 3 ? Tensor{{}, 0.0} : along_x(); });
  ASSERT_TRUE(d);
  auto loc = make_mask(8, 8, 8);
  // Marks 4 x 3 x 3 = 36 voxels, among them the one without signal, so 35 usable controls remain.
  mark_box(loc.get(), 2, 5, 2, 4, 2, 4);
  ConsoleCapture console;
  kub::TensorInterpolatorPtr ip{new_tensor_interpolator(d->dti.get(), loc.get(), 1)};
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->nLoc, 35);
  EXPECT_NE(console.text().find("Warning: 1 control voxels without a finite tensor skipped\n"), std::string::npos);
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  // The field is read at the very voxel that was skipped. Its neighbours all hold the same tensor,
  // so the value there must be theirs; a NaN would fail the comparisons as well.
  const KubVector3D p{3, 3, 3};
  get_interpolated_diffusion_tensor(ip.get(), &p, dt.get());
  EXPECT_NEAR(dt->Dxx, 1.7e-3, 2e-6);
  EXPECT_NEAR(dt->Dyy, 0.3e-3, 2e-6);
}

TEST(TensorInterpolator, RotatedTensorAdc) {
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  ASSERT_TRUE(dt);
  // The off-diagonal arguments come in the order Dxy, Dyz, Dzx. The cases below depend on it: (1,
  // 1, 0) picks up Dxy = 0.3e-3 and (0.707, 0, 0.707) picks up Dzx = 0.05e-3.
  KUBdti_SetDiffusionTensorData(dt.get(), 1.2e-3f, 0.6e-3f, 0.4e-3f, 0.3e-3f, -0.1e-3f, 0.05e-3f);
  // The reference below is rebuilt from the eigenvectors and eigenvalues, so they must be filled
  // in before it is formed.
  KUBdti_DiagonalizeDiffusionTensorData(dt.get());
  struct Case {
    KubVector3D d;
    double expected; // dᵀDd of the tensor as set
  };
  // The result is the plain quadratic form and scales with the squared length of d. For (1, 1, 0)
  // it is 1.2e-3 + 0.6e-3 + 0.6e-3 = 2.4e-3, and a zero vector gives 0 rather than a division by
  // zero.
  const Case cases[] = {{{1, 0, 0}, 1.2e-3},
                        {{0, 1, 0}, 0.6e-3},
                        {{0, 0, 0}, 0.0},
                        {{1, 1, 0}, 1.2e-3 + 0.6e-3 + 2 * 0.3e-3}, // not normalised
                        {{0.707f, 0, 0.707f}, 0.707 * 0.707 * (1.2e-3 + 0.4e-3 + 2 * 0.05e-3)}};
  // rebuilt through the matrix library, the same products in the same order
  kub::MatrixPtr m{KUB_NewMatrix(3, 3)}, lam{KUB_NewMatrix(3, 3)};
  // The eigen arrays are indexed from 1, component first and eigenvalue number second. Row r of m
  // takes eigenvector 3 - r, so row 0 holds number 3 and row 2 number 1. The eigenvalues are
  // reversed the same way, which keeps each with its vector, and the transpose of m times lam
  // times m gives the tensor back.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      m->data[r][c] = dt->eigenvectors[c + 1][3 - r];
    lam->data[r][r] = dt->eigenvalues[3 - r];
  }
  kub::MatrixPtr mt{KUB_GetTransposedMatrix(m.get())};
  kub::MatrixPtr t{KUB_Multiply3Matrices(mt.get(), lam.get(), m.get())};
  ASSERT_TRUE(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const float adc = get_ADC_value_of_rotated_tensor(dt.get(), &c.d);
    EXPECT_NEAR(adc, c.expected, 1e-8); // eigen-decomposition in float32
    const float v[3] = {c.d.x, c.d.y, c.d.z};
    // Summed in float, a row at a time, so that the rounding follows the order of the products
    // under test; a double sum would round differently.
    float ref = 0;
    for (int i = 0; i < 3; ++i) {
      float row = 0;
      for (int j = 0; j < 3; ++j)
        row += t->data[i][j] * v[j];
      ref += v[i] * row;
    }
    // Same products in the same order, but compiled apart (another translation unit, other inlining
    // and vectorisation at -O3): equal to within a few units in the last place, not bit for bit.
    EXPECT_FLOAT_EQ(adc, ref);
  }
}

TEST(TensorInterpolator, DumpRepeatsSoAndSynthesisesTheSixSignals) {
  // a uniform field interpolates to itself, so the dump's DWI channels are the measured ones
  auto d = make_dti(9, 6, 5, [](int x, int, int) { return along_x(800.0 + 20.0 * x); });
  ASSERT_TRUE(d);
  auto loc = make_mask(9, 6, 5);
  mark_box(loc.get(), 2, 6, 1, 4, 1, 3);
  ConsoleCapture console;
  kub::TensorInterpolatorPtr ip{new_tensor_interpolator(d->dti.get(), loc.get(), 1)};
  ASSERT_TRUE(ip);
  const std::string path = ::testing::TempDir() + "fibemodel_dump_test.raw";
  {
    // A file with other content is already there. The size check below fails if the dump appends
    // to it instead of replacing it.
    std::ofstream old(path, std::ios::binary);
    old << "previous content";
  }
  ASSERT_EQ(dump_interpolator_as_volumedata(d->dti.get(), ip.get(), path.c_str()), 1);
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t n = 9 * 6 * 5;
  // Seven channels (So and six directions) of 270 voxels at 2 bytes each: 3780 bytes with no
  // header.
  ASSERT_EQ(bytes.size(), 7 * n * 2);
  // Channels are stored one after another, so voxel i of channel ch starts at byte (ch * n + i) *
  // 2. Copying the bytes avoids reading an int16 through a char pointer.
  auto value = [&](int ch, size_t i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + (ch * n + i) * 2, 2);
    return v;
  };
  for (size_t i = 0; i < n; ++i) {
    // So is copied from the data rather than synthesised, so it must match exactly; only the DWI
    // channels get a tolerance.
    ASSERT_EQ(value(0, i), kub_channel<int16_t>(d->dti->volume, 0)[i]) << i;
    for (int ch = 1; ch < 7; ++ch) // the measured signals are rounded, the dump's truncated
      ASSERT_NEAR(value(ch, i), kub_channel<int16_t>(d->dti->volume, ch)[i], 2.0) << i << " ch " << ch;
  }
  // The volume has five slices, which fits progress in steps of 20 percent. Each report starts
  // with a carriage return, and only the last ends in a newline.
  EXPECT_NE(console.text().find("\r 20.000000 % done.\r 40.000000 % done."), std::string::npos);
  EXPECT_NE(console.text().find("\r 100.000000 % done.\n"), std::string::npos);
  std::remove(path.c_str());

  // a file that cannot be written is reported
  ConsoleCapture console2;
  // The failure must come back as 0 as well as in the message, since the return value is what a
  // caller can act on.
  EXPECT_EQ(dump_interpolator_as_volumedata(d->dti.get(), ip.get(), "/nonexistent-dir/x.raw"), 0);
  EXPECT_NE(console2.text().find("Err: cannot write /nonexistent-dir/x.raw\n"), std::string::npos);
}

TEST(FiberModeling, StraightFieldLinesRunToTheBorderOrTheNodeLimit) {
  auto d = make_dti(24, 9, 9, [](int, int, int) { return along_x(); });
  ASSERT_TRUE(d);
  auto loc = make_mask(24, 9, 9);
  // The controls span only x = 4..8, while both seeds lie near x = 12. The lines therefore run
  // through the extrapolated field, which must stay uniform up to both borders.
  mark_box(loc.get(), 4, 8, 3, 5, 3, 5);
  std::vector<KubVector3D> seeds = {{12, 4, 4}, {12.3f, 4.2f, 3.9f}};
  struct Case {
    int max_nodes;
    bool to_border;
  };
  // At a pitch of 0.7, 100 nodes would reach about 69 voxels, far beyond the 24 wide volume, so
  // the border ends those lines. Five nodes span only 4 * 0.7 = 2.8 voxels, so there the node
  // limit ends them.
  for (const Case c : {Case{100, true}, Case{5, false}}) {
    SCOPED_TRACE(c.max_nodes);
    auto ctx = context(seeds, c.max_nodes);
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 1, nullptr, nullptr)};
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nPairs, 2);
    // The run writes the chosen stop function into the caller's context; with no limit switched on
    // it is the one that never stops a line.
    EXPECT_EQ(ctx.stop_check_func, check_if_stop_by_none);
    for (int i = 0; i < 2; ++i) {
      const KubTrakLinePair* pair = r->pairs[i];
      EXPECT_EQ(pair->seed.x, seeds[i].x);
      for (const KubTrakLineBuffer* h : {pair->forward, pair->backward}) {
        ASSERT_GE(h->nNodes, 1);
        // Node 0 of both halves is the seed itself, so the seed appears twice in a pair.
        EXPECT_EQ(h->X()[0], seeds[i].x);
        for (int n = 0; n < h->nNodes; ++n) {
          EXPECT_NEAR(h->Y()[n], seeds[i].y, 1e-3);
          EXPECT_NEAR(h->Z()[n], seeds[i].z, 1e-3);
          EXPECT_NEAR(h->L1()[n], 1.7e-3, 2e-6);
        }
        ASSERT_NE(h->mark(0), nullptr); // marks were added
        ASSERT_TRUE(h->flags & kub_trakline_in_pair_block);
        // An eigenvector has no preferred sign, so either half may be the one that runs towards
        // larger x. The halves are told apart by where they end, not by their names.
        const float last = h->X()[h->nNodes - 1];
        if (!c.to_border) {
          EXPECT_EQ(h->nNodes, 5);
        } else if (last > seeds[i].x) {
          // The last node must be within one step of the border, or the line stopped early. From x
          // = 12 the 17th step lands on 23.9 and the next would leave the volume; the other way
          // the 18th lands on -0.6.
          EXPECT_GT(last, 24.0f - 0.7f - 1e-3f);
          EXPECT_LT(last, 24.0f);
        } else {
          EXPECT_LE(last, -1.0f + 0.7f + 1e-3f); // (−1, 0) still counts as inside
          EXPECT_GT(last, -1.0f);
        }
      }
    }
    EXPECT_NE(console.text().find("Tracking start\n"), std::string::npos);
    EXPECT_NE(console.text().find("\nTracking OK\nInterpolator deleted\n"), std::string::npos);
  }
}

TEST(FiberModeling, StopLimitsAndTheMeasuredSoPreCheck) {
  // the field comes from x 3..7 only, but the So pre-check reads the measured channel 0: 200 from x = 16
  auto d = make_dti(24, 7, 7, [](int x, int, int) { return along_x(x >= 16 ? 200.0 : 1000.0); });
  ASSERT_TRUE(d);
  auto loc = make_mask(24, 7, 7);
  mark_box(loc.get(), 3, 7, 2, 4, 2, 4);
  std::vector<KubVector3D> seeds = {{6, 3, 3}, {18, 3, 3}};
  {
    SCOPED_TRACE("FA limit above the field's FA of 0.77");
    auto ctx = context(seeds);
    ctx.limits.use_FA_min = 1;
    // Above the anisotropy of this uniform field, so both seeds fail at once.
    ctx.limits.FA_min = 0.95f;
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 2, nullptr, nullptr)};
    ASSERT_TRUE(r);
    // Keeping no pair is a valid outcome and gives a buffer with zero pairs; a null result is kept
    // for runs that could not be done.
    EXPECT_EQ(r->nPairs, 0);
    EXPECT_EQ(ctx.stop_check_func, check_if_stop_by_values);
  }
  SCOPED_TRACE("So limit of 500");
  auto ctx = context(seeds);
  ctx.limits.use_So_min = 1;
  ctx.limits.So_min = 500.0f;
  ConsoleCapture console;
  kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(d->dti.get(), &ctx, loc.get(), 2, nullptr, nullptr)};
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nPairs, 1); // the seed at x = 18 fails the pre-check
  EXPECT_EQ(r->pairs[0]->seed.x, 6.0f);
  for (const KubTrakLineBuffer* h : {r->pairs[0]->forward, r->pairs[0]->backward}) {
    const float last = h->X()[h->nNodes - 1];
    // So drops from 1000 at x = 15 to 200 at x = 16, so the interpolated value reaches 500 at 15 +
    // 500 / 800 = 15.625. From x = 6 the 13th step lands on 15.1, the last node allowed.
    if (last > 6.0f) { // the trilinear So falls below 500 past x = 15.625
      EXPECT_LE(last, 15.625f);
      EXPECT_GT(last, 15.625f - 0.7f);
    } else {
      // So stays at 1000 on this side, so only the border can end the line.
      EXPECT_GT(last, -1.0f);
    }
  }
}

// The phantom's curved bundle (a half circle in the axial plane), modeled from its own voxels.
TEST(FiberModeling, FollowsThePhantomCurvedBundleWithAnyThreadCount) {
  // A width of 64 keeps the lattice step at 1, so each marked voxel is visited as a possible
  // control. One column more would make the step 2 and thin them out.
  PhantomOptions o;
  o.x = 64;
  o.y = 64;
  o.z = 12;
  PhantomTruth truth;
  kub::RawVolumePtr vol{kub_make_phantom(o, &truth)};
  ASSERT_TRUE(vol);
  auto dti = std::make_unique<KubDtiData>();
  // The volume stays owned by vol, which must outlive the DTI data that points to it.
  dti->volume = vol.get();
  dti->num_DTI_channels = 1 + o.num_directions;
  dti->num_So_channels = 1;
  // Channel 0 holds So, so direction k belongs to channel k + 1 in both tables.
  for (int k = 0; k < o.num_directions; ++k) {
    dti->b_values[k + 1] = o.b_value;
    dti->MPG_vectors[k + 1] = truth.directions[static_cast<size_t>(k)];
  }
  // The structure is filled by hand here, so the flag has to be set by hand too; without it the
  // run is refused.
  dti->ready = 1;
  auto loc = make_mask(o.x, o.y, o.z);
  int controls = 0;
  // Labels, crossing flags and mask channel share one flat voxel index. Crossing voxels are left
  // out because their signal mixes two bundles and would bend the field away from the arc.
  for (int64_t i = 0; i < int64_t{o.x} * o.y * o.z; ++i)
    if (truth.label[static_cast<size_t>(i)] == KUB_PHANTOM_CURVED && !truth.crossing[static_cast<size_t>(i)]) {
      kub_channel<uint8_t>(loc.get(), 0)[i] = 1;
      ++controls;
    }
  ASSERT_GT(controls, 50);
  const PhantomBundle* curved = nullptr;
  for (const auto& b : truth.bundles)
    if (b.label == KUB_PHANTOM_CURVED)
      curved = &b;
  ASSERT_NE(curved, nullptr);
  // seeds on the middle third of the arc; 20 nodes (13 voxels) per half keep the lines on the arc
  std::vector<KubVector3D> seeds;
  const size_t m = curved->centreline.size();
  // Every second centreline point is taken, which leaves room at both ends of the arc for the
  // halves to run.
  for (size_t k = m / 3; k <= 2 * m / 3; k += 2)
    seeds.push_back(curved->centreline[k]);
  // Shortest distance from p to the centreline, taken over its segments. The projection t is
  // clamped to 0..1 so that a point beyond a segment is measured to its end, and a segment of zero
  // length uses t = 0, its start point, instead of dividing by zero.
  auto distance_to_centreline = [&](const KubVector3D& p) {
    double best = 1e30;
    for (size_t k = 0; k + 1 < m; ++k) {
      const KubVector3D& a = curved->centreline[k];
      const KubVector3D& b = curved->centreline[k + 1];
      const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
      const double wx = p.x - a.x, wy = p.y - a.y, wz = p.z - a.z;
      const double len2 = ux * ux + uy * uy + uz * uz;
      double t = len2 > 0 ? (wx * ux + wy * uy + wz * uz) / len2 : 0;
      t = t < 0 ? 0 : (t > 1 ? 1 : t);
      const double dx = wx - t * ux, dy = wy - t * uy, dz = wz - t * uz;
      best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    return best;
  };
  std::vector<float> first;
  // The single-thread run must come first: it fills the reference that the four-thread run and the
  // fault runs below are compared with.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto ctx = context(seeds, 20);
    ConsoleCapture console;
    kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(dti.get(), &ctx, loc.get(), threads, nullptr, nullptr)};
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nPairs, static_cast<int32_t>(seeds.size()));
    double sum = 0;
    int nodes = 0;
    for (int32_t i = 0; i < r->nPairs; ++i)
      for (const KubTrakLineBuffer* h : {r->pairs[i]->forward, r->pairs[i]->backward}) {
        // Each half must use its full allowance, which shows that no line left the volume or
        // stopped early.
        EXPECT_EQ(h->nNodes, 20);
        for (int n = 0; n < h->nNodes; ++n) {
          sum += distance_to_centreline({h->X()[n], h->Y()[n], h->Z()[n]});
          ++nodes;
        }
      }
    EXPECT_LT(sum / nodes, 1.0) << "mean distance to the centreline, voxels";
    if (threads == 1) {
      first = flatten(r.get());
      EXPECT_EQ(console.text().find("Fiber tracking"), std::string::npos); // one worker: no monitor
    } else {
      // Exact equality, pair order included: results must follow the seed order and not the order
      // in which workers finish.
      EXPECT_EQ(flatten(r.get()), first);
      EXPECT_NE(console.text().find("\rFiber tracking 100% completed"), std::string::npos);
    }
  }
  // Workers whose thread or scratch is refused have their seeds modeled by the caller, and refused
  // reconstruction threads have their component solved there: the same lines.
  struct Fault {
    // Which run to disturb, how many thread starts to refuse and how many scratch allocations to
    // refuse. The counts stay within the four threads asked for below.
    const char* name;
    const char* run;
    int32_t starts, scratch;
  };
  const Fault faults[] = {{"modeling threads refused", kub::modeling::modeling_run, 2, 0},
                          {"modeling scratch refused", kub::modeling::modeling_run, 0, 2},
                          {"reconstruction threads refused", kub::modeling::reconstruction_run, 4, 0}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    auto ctx = context(seeds, 20);
    ConsoleCapture console;
    // The faults must be set just before the run and cleared right after it, or they could reach
    // the next case.
    kub::run_faults::inject(f.run, f.starts, f.scratch);
    kub::FibeTrakBufferPtr r{KUBdti_FiberModeling(dti.get(), &ctx, loc.get(), 4, nullptr, nullptr)};
    kub::run_faults::clear();
    ASSERT_TRUE(r);
    EXPECT_EQ(flatten(r.get()), first);
    // Compares presence with expectation in both directions: the warning must appear when thread
    // starts were refused and must be absent when only scratch was.
    EXPECT_EQ(console.text().find("Warning: thread creation err (") != std::string::npos, f.starts > 0);
    EXPECT_EQ(console.text().find("insufficient memory") != std::string::npos, f.scratch > 0);
  }
}

} // namespace
