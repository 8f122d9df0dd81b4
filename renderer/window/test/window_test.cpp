// The window against a running server and the link client in this process, drawn off-screen on the
// X display (Xvfb and Mesa's software OpenGL in CI). Every test skips when no display can be opened.

#include "link/test/test_board.h"
#include "link/ipc.h"
#include "phantom/phantom.h"
#include "renderer/server.h"
#include "renderer/window/window.h"
#include "base/console.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kub::renderer::Server;
using kub::renderer::ServerOptions;
using kub::renderer::SliceAxis;
using kub::renderer::ViewPreset;
using kub::renderer::Window;
using kub::renderer::WindowOptions;

// The static counter outlives each fixture, so two servers started one after the other in this
// process get different indices and do not meet on leftover boards.
int32_t next_board() {
  static int32_t n = 0;
  return kub_test::process_board(n++);
}

// Unlinks the shared memory under the four board names, for board 7 for example
// "/KUB_IPC_BB(0007)". The results of shm_unlink are ignored, so a name that does not exist does
// no harm. TearDown calls this last, after the client is closed and the server is gone.
void remove_boards(int32_t board) {
  for (const char* b : {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB", "KUB_IPC_DB"}) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s(%04d)", b, board);
    shm_unlink(name);
  }
}

// Sinks that drop their text: this one for the console, the next for the server's log.
void quiet(const char*, void*) {}
void quiet_log(const char*, void*) {}

// 64 x 64 x 32: channel 0 signed 16-bit grey, 600 in the block [8, 56) x [8, 56) x [4, 28) and 0
// elsewhere; channel 1 packed colour (200, 30, 60, 255) in the same block.
constexpr int32_t kX = 64, kY = 64, kZ = 32;
// Writes just the block and leaves the other voxels as allocated. Many expected greys below are
// worked out from the 600 and the colour set here, so changing either value means recomputing
// them.
kub::RawVolumePtr block_volume() {
  const KubIntSize4D size{kX, kY, kZ, 2};
  const int32_t units[2] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_UINT32};
  const int32_t types[2] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_RGBA};
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units, types));
  auto*** g = kub_array3d<int16_t>(v.get(), 0);
  auto*** c = kub_array3d<uint32_t>(v.get(), 1);
  for (int z = 4; z < 28; ++z)
    for (int y = 8; y < 56; ++y)
      for (int x = 8; x < 56; ++x) {
        g[z][y][x] = 600;
        // Red sits in the top byte and alpha in the lowest: (200, 30, 60, 255) packs to
        // 0xC81E3CFF.
        c[z][y][x] = (200u << 24) | (30u << 16) | (60u << 8) | 255u;
      }
  return v;
}

// A phantom on the same 64 x 64 x 32 grid as block_volume(), for tests that need a plausible scene
// rather than known voxel values.
kub::RawVolumePtr small_phantom() {
  PhantomOptions o;
  o.x = kX;
  o.y = kY;
  o.z = kZ;
  o.num_directions = 6;
  o.num_threads = 1;
  return kub::RawVolumePtr(kub_make_phantom(o, nullptr));
}

struct Rgb {
  int r, g, b;
};

// Sum of the absolute channel differences, from 0 to 765. Only the first three bytes of the pixel
// are read. A pixel (250, 10, 0) is 5 + 10 + 0 = 15 away from pure red.
int distance(const uint8_t* p, Rgb c) { return std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b); }

// Closest pixel to colour c within `reach` pixels of (x, y): its distance (sum of channel differences).
int nearest(const kub::renderer::Snapshot& s, double x, double y, Rgb c, int reach = 3) {
  // Stays this large when the whole square lies outside the image. A check that a colour is there
  // then fails, while a check that it is absent passes.
  int best = 1 << 30;
  // The centre is rounded to the nearest pixel; with the default reach of 3 the loops then look at
  // 7 x 7 = 49 pixels, which absorbs small shifts from line width and rasterising.
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      const int px = cx + dx, py = cy + dy;
      // Points near the border are normal, so pixels outside the snapshot are skipped rather than
      // read.
      if (px >= 0 && py >= 0 && px < s.width && py < s.height)
        best = std::min(best, distance(s.pixel(px, py), c));
    }
  return best;
}

// Holds one server, one window and the process's link client per test. Most tests call start();
// those that need another order or their own window fill board and server themselves and still
// rely on TearDown to clean up.
class WindowTest : public ::testing::Test {
protected:
  // A skip here leaves out the test body, but GoogleTest still runs TearDown, which therefore has
  // to cope with a fixture that never started anything.
  void SetUp() override {
    if (!kub::renderer::window_display_available())
      GTEST_SKIP() << "no X display";
    kub::set_console_sink(quiet, nullptr);
    KUBipc_SetPollCount(400000);
  }
  // The order matters: the window uses the server, so it goes first, and the boards are unlinked
  // once neither side needs them. Resetting an empty pointer does nothing, so this also runs after
  // a skip and can be called twice.
  void TearDown() override {
    window.reset(); // stops and joins the server's loop
    KUBipc_CloseClient();
    server.reset();
    if (board >= 0)
      remove_boards(board);
    kub::set_console_sink(nullptr, nullptr);
  }

  // Brings up server, window and client in that order on a fresh board. It returns void because
  // the ASSERT macros contain a plain return.
  void start(kub::RawVolumePtr volume, WindowOptions wo = {}) {
    board = next_board();
    ServerOptions so;
    so.board_number = board;
    so.log = quiet_log;
    std::string why;
    server = Server::create(so, std::move(volume), &why);
    ASSERT_TRUE(server) << why;
    // Off-screen mode and the 640 x 480 size replace whatever the caller put in wo; the other
    // options, such as channel or screenshot_path, are kept.
    wo.offscreen = true;
    wo.width = 640;
    wo.height = 480;
    window = Window::create(*server, wo, &why);
    ASSERT_TRUE(window) << why;
    // The client comes last because the window runs the server's loop, which has to be going to
    // answer the transfers that follow.
    ASSERT_EQ(KUBipc_InitializeClient("window test", board), 0);
  }

  // Lets the window take what the server handed over until f() holds (at most ms).
  bool pump(const std::function<bool()>& f, int ms = 4000) {
    // A steady clock keeps the time limit right when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // The window takes its pending work on the calling thread, so the server's changes reach it
      // here and not in the background. f() is asked after each round and may run many times, so
      // it should just look.
      window->process_pending();
      if (f())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last round after the deadline, so a change that arrived during the final sleep still
    // counts.
    window->process_pending();
    return f();
  }

  // Transfers a group under a new id and waits until the window holds it, so that a snapshot taken
  // next can show it. EXPECT is used instead of ASSERT because the function returns a value.
  int32_t send(const KubObjectGroup& g) {
    int32_t id = -1;
    EXPECT_EQ(KUBipc_TransferObjectGroup(&g, &id), 0);
    EXPECT_TRUE(pump([&] { return window->group_summary(id).present; }));
    return id;
  }

  // Replaces the content of an existing id. The id is present before and after, so presence tells
  // nothing here and the caller passes the condition to wait for.
  void update(const KubObjectGroup& g, int32_t id, const std::function<bool()>& until) {
    ASSERT_EQ(KUBipc_UpdateObjectGroup(&g, id), 0);
    ASSERT_TRUE(pump(until));
  }

  // Reads the broadcast board once. The box hangs off pointers inside the info object, which is
  // freed on return, so its values are copied into box_origin and box_size and the pointers in the
  // returned copy are cleared.
  KubIpcBroadcastInfo broadcast() {
    kub::BroadcastInfoPtr info(KUBipc_NewBroadcastInfo());
    EXPECT_EQ(KUBipc_GetBroadcastInfo(info.get()), 0);
    KubIpcBroadcastInfo out = *info;
    box_origin = *info->box_voi.origin;
    box_size = *info->box_voi.size;
    out.box_voi = {nullptr, nullptr};
    return out;
  }

  // Projects voxel coordinates to image coordinates that fit both Snapshot::pixel and
  // Window::click. Their y counts from the bottom row up; the xdotool test at the end has to flip
  // it for X.
  void xy(const double voxel[3], double* x, double* y) { ASSERT_TRUE(window->project(voxel, x, y)); }

  // Negative means that no boards were made and there is nothing to unlink.
  int32_t board = -1;
  // Declared before the window: members are destroyed in reverse order, so the server outlives the
  // window that refers to it even without TearDown.
  std::unique_ptr<Server> server;
  std::unique_ptr<Window> window;
  // The box as of the latest broadcast() call; that call has to come before reading these two.
  KubIntVector3D box_origin{};
  KubIntSize3D box_size{};
};

// ---- objects ----

struct Shown {
  // Label for SCOPED_TRACE, so a failure names the object type.
  const char* what;
  double at[3]; // a point of the object facing the camera (voxel coordinates)
  // The object's 0 to 1 colour scaled to 0 to 255: orange's 0.5 becomes 128.
  Rgb colour;
};

// One object of each type, each in its own colour, above the axial slice (z 16) and off the
// crosshair (x 32, y 32), seen from above.
kub::ObjectGroupPtr every_type(std::vector<Shown>* shown) {
  // Room for the eight entries added below, the nested group counting as one. Nothing in this
  // function frees the objects after they are added.
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(8));
  const float z = 26.0f;
  const float sc[3] = {14, 14, z};
  const float red[4] = {1, 0, 0, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(sc, 5.0f), red);
  // The top of the sphere: centre z 26 plus radius 5 gives 31.
  shown->push_back({"sphere", {14, 14, z + 5}, {255, 0, 0}});

  const float ec[3] = {48, 14, z}, a1[3] = {1, 0, 0}, a2[3] = {0, 1, 0}, a3[3] = {0, 0, 1};
  const float blue[4] = {0, 0, 1, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_ELLIPSOID, KUB_NewEllipsoidObject(ec, a1, a2, a3, 7, 4, 3), blue);
  // The third axis points along z and has radius 3, so the top is at z + 3, not at z plus the
  // longest radius of 7.
  shown->push_back({"ellipsoid", {48, 14, z + 3}, {0, 0, 255}});

  const float s0[3] = {40, 40, z}, s1[3] = {58, 40, z};
  const float orange[4] = {1, 0.5f, 0, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENT, KUB_NewSegmentObject(s0, s1, 0.1f, 0), orange);
  // Halfway along the segment: (40 + 58) / 2 = 49.
  shown->push_back({"segment", {49, 40, z}, {255, 128, 0}});

  KubSegmentsObject* ss = KUB_NewSegmentsObject(2);
  // Three floats per segment: the first runs from (4, 40) to (20, 40), the second from (4, 46) to
  // (20, 46). The point checked below is the middle of the second, so losing all but the first
  // segment would be noticed.
  const float sp[6] = {4, 40, z, 4, 46, z}, ep[6] = {20, 40, z, 20, 46, z};
  std::copy(sp, sp + 6, ss->start_points.data());
  std::copy(ep, ep + 6, ss->end_points.data());
  const float violet[4] = {0.6f, 0, 1, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENTS, ss, violet);
  shown->push_back({"segments", {12, 46, z}, {153, 0, 255}});

  KubPolylineObject* pl = KUB_NewPolylineObject(5);
  // Comes before the loop, which writes into point_colors.
  KUB_AddColorsToPolylineObject(pl);
  for (int k = 0; k < 5; ++k) {
    // A zigzag with x at 38, 43, 48, 53, 58 and y alternating between 50 and 51. The first point
    // is the one looked for later.
    const float p[3] = {38.0f + 5.0f * k, 50.0f + (k % 2), z};
    std::copy(p, p + 3, pl->points.data() + 3 * k);
    const float c[4] = {0, 1, 1, 1};
    std::copy(c, c + 4, pl->point_colors.data() + 4 * k);
  }
  // The entry colour of the objects that carry colours of their own. The polyline is expected in
  // cyan, not white, so its point colours have to win over this one; the same holds for the tube
  // and the mesh.
  const float white[4] = {1, 1, 1, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, pl, white);
  shown->push_back({"polyline", {38, 50, z}, {0, 255, 255}});

  KubTubeObject* t = KUB_NewTubeObject(4);
  KUB_AddColorsToTubeObject(t);
  for (int k = 0; k < 4; ++k) {
    // Points at x 38, 44, 50 and 56. The checked x of 47 lies between two of them, on top of the
    // tube at z plus the radius of 1.5.
    const float p[3] = {38.0f + 6.0f * k, 58.0f, z};
    std::copy(p, p + 3, t->points.data() + 3 * k);
    t->radii[k] = 1.5f;
    const float c[4] = {0, 0.6f, 0, 1};
    std::copy(c, c + 4, t->point_colors.data() + 4 * k);
  }
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, t, white);
  shown->push_back({"tube", {47, 58, z + 1.5}, {0, 153, 0}});

  KubTriangleMeshObject* m = KUB_NewTriangleMeshObject(2, 4);
  KUB_AddColorsToTriangleMeshObject(m);
  // Both triangles run anticlockwise seen from above, in agreement with the normals along +z set
  // below. Reversing one would turn it away from the camera.
  const int32_t tri[6] = {0, 1, 2, 1, 3, 2};
  std::copy(tri, tri + 6, m->triangles.data());
  for (int v = 0; v < 4; ++v) {
    // The bits of v pick the corner: bit 0 chooses x 4 or 18, bit 1 chooses y 52 or 62. Vertex 3
    // is therefore (18, 62), and the centre of the rectangle is (11, 57).
    const float p[3] = {4.0f + 14.0f * (v & 1), 52.0f + 10.0f * (v >> 1), z};
    std::copy(p, p + 3, m->vertices.data() + 3 * v);
    // Sets just the z component; x and y keep their values from the allocation.
    m->vertex_normals[3 * v + 2] = 1.0f;
    const float c[4] = {0.5f, 0.25f, 0, 1};
    std::copy(c, c + 4, m->vertex_colors.data() + 4 * v);
  }
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TRIANGLE_MESH, m, white);
  shown->push_back({"mesh", {11, 57, z}, {128, 64, 0}});

  // A group inside the group, its entry white and the sphere in it pink. Finding pink shows that
  // nested groups are walked and that the inner object's colour is used.
  KubObjectGroup* inner = KUB_NewObjectGroup(1);
  const float nc[3] = {24, 4, z};
  const float pink[4] = {1, 0.6f, 0.8f, 1};
  KUB_AddObjectToGroup(inner, KUB_OBJECT_SPHERE, KUB_NewSphereObject(nc, 3.0f), pink);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_GROUP, inner, white);
  shown->push_back({"nested sphere", {24, 4, z + 3}, {255, 153, 204}});
  return g;
}

TEST_F(WindowTest, EveryObjectTypeShowsInItsColourWhereItIs) {
  start(small_phantom());
  window->set_view(ViewPreset::axial);
  // Taken in the same view as the later snapshot, so the same pixel can be compared with and
  // without the objects.
  const auto before = window->snapshot();
  std::vector<Shown> shown;
  auto g = every_type(&shown);
  const int32_t id = send(*g);
  const auto s = window->snapshot();
  ASSERT_EQ(s.width, 640);
  ASSERT_EQ(s.height, 480);
  // Not blank: many pixels differ from the background corner.
  int64_t lit = 0;
  // Counts pixels whose colour is more than 30 away from the corner pixel, which stands for the
  // background. At least a tenth of the image, 30720 pixels, has to be exceeded.
  for (int32_t y = 0; y < s.height; ++y)
    for (int32_t x = 0; x < s.width; ++x)
      lit += distance(s.pixel(x, y), {s.pixel(0, 0)[0], s.pixel(0, 0)[1], s.pixel(0, 0)[2]}) > 30;
  EXPECT_GT(lit, s.width * s.height / 10);
  for (const Shown& o : shown) {
    SCOPED_TRACE(o.what);
    double x = 0, y = 0;
    xy(o.at, &x, &y);
    EXPECT_LT(nearest(s, x, y, o.colour), 60);
    // Reach 0 looks at the single pixel, since a wider search could meet a similar colour
    // elsewhere in the phantom.
    EXPECT_GT(nearest(before, x, y, o.colour, 0), 60); // it was not there before
  }
  const auto sum = window->group_summary(id);
  // Eight entries end up in four actors, because objects of one kind share an actor. The nested
  // sphere joins the outer sphere and the ellipsoid in the solids.
  EXPECT_EQ(sum.actors, 4); // lines, tubes, solids, meshes
  // One cell for the segment, two for the pair of segments and one for the whole polyline, however
  // many points it has.
  EXPECT_EQ(sum.line_cells, 1 + 2 + 1);
  EXPECT_EQ(sum.tube_cells, 1);
  EXPECT_EQ(sum.mesh_triangles, 2);
}

// Track lines on a red colour slice (the axial one at z 16, plane z 16.5), off the other two planes
// and on their camera side in both views: lines in the plane or a voxel behind it show in front of
// it with a dark edge, a line without colours of its own in the plain line colour, a line well
// behind the plane stays hidden.
TEST_F(WindowTest, LinesInOrJustBehindASlicePlaneShowInFrontOfIt) {
  WindowOptions wo;
  // Channel 1 is the packed colour one, so the slice shows (200, 30, 60) inside the block whatever
  // the grey window is.
  wo.channel = 1;
  start(block_volume(), wo);
  // Puts the planes at x 32.5, y 32.5 and z 16.5. The lines run from x 36 to 54 and y 12.5 to
  // 28.5, clear of the first two.
  KubVector3D c{32, 32, 16};
  ASSERT_EQ(KUBipc_SendCursorPosition(&c), 0);
  // Exact comparison is fine here: 16 has an exact float value and the cursor is passed on, not
  // computed.
  ASSERT_TRUE(pump([&] { return window->cursor().z == 16.0f; }));
  struct Line {
    const char* what;
    float y, z;
    bool coloured; // point colours (1, 0.15, 0.1), else none and a white entry
    bool shows;
  };
  const Line lines[] = {
      {"in the plane", 12.5f, 16.5f, true, true},
      {"a voxel behind", 18.5f, 15.5f, true, true},
      {"no colour of its own", 24.5f, 16.5f, false, true},
      {"four voxels behind", 28.5f, 12.5f, true, false},
  };
  // Point colour (1, 0.15, 0.1) in bytes. It differs from the slice by 55 + 8 + 34 = 97, so the
  // limits below, under 45 for shown and over 60 for hidden, can tell the line from the bare
  // slice.
  const Rgb red{255, 38, 26};
  // What a line with no point colours and a white entry is expected to look like: white here
  // counts as no colour chosen, so a plain line colour takes its place.
  const Rgb plain{255, 217, 26};
  const Rgb slice{200, 30, 60};
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(8));
  const int32_t n = 10;
  for (const Line& l : lines) {
    KubPolylineObject* pl = KUB_NewPolylineObject(n);
    if (l.coloured)
      KUB_AddColorsToPolylineObject(pl);
    for (int32_t k = 0; k < n; ++k) {
      // Ten points at x 36, 38, up to 54. The probes at 40 and 50 fall on points, the one at 45
      // between two.
      pl->points[3 * k] = 36.0f + 2.0f * static_cast<float>(k);
      pl->points[3 * k + 1] = l.y;
      pl->points[3 * k + 2] = l.z;
      if (l.coloured) {
        float* col = pl->point_colors.data() + 4 * k;
        col[0] = 1.0f;
        col[1] = 0.15f;
        col[2] = 0.1f;
        col[3] = 1.0f;
      }
    }
    const float white[4] = {1, 1, 1, 1};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, pl, white);
  }
  // The same group is sent once per view and removed at the end of each round, so that the next
  // round's first snapshot shows the bare slice again.
  for (ViewPreset view : {ViewPreset::axial, ViewPreset::oblique}) {
    window->set_view(view);
    window->render();
    const auto before = window->snapshot();
    const int32_t id = send(*g);
    const auto s = window->snapshot();
    for (const Line& l : lines) {
      SCOPED_TRACE(std::string(l.what) + (view == ViewPreset::axial ? " from above" : " obliquely"));
      const Rgb want = l.coloured ? red : plain;
      for (double x : {40.0, 45.0, 50.0}) {
        const double at[3] = {x, l.y, l.z};
        double px = 0, py = 0;
        xy(at, &px, &py);
        // The slice is there without the line.
        EXPECT_LT(nearest(before, px, py, slice, 1), 40);
        if (l.shows) {
          EXPECT_LT(nearest(s, px, py, want, 2), 45);
          // The slice itself is 200 + 30 + 60 = 290 away from black, so a value under 180 has to
          // come from the edge drawn round the line.
          EXPECT_LT(nearest(s, px, py, {0, 0, 0}, 4), 180); // its dark edge
        } else {
          EXPECT_GT(nearest(s, px, py, want, 2), 60);
        }
      }
    }
    ASSERT_EQ(KUBipc_RemoveObjectGroup(id), 0);
    ASSERT_TRUE(pump([&] { return !window->group_summary(id).present; }));
  }
}

// The first window of a channel keeps a flat head grey, and a few hot voxels do not darken it.
TEST_F(WindowTest, FirstWindowKeepsAFlatHeadGrey) {
  struct Case {
    const char* what;
    int hot; // voxels of 30000 in a corner of the block
    // Accepted range for the grey that the block's 600 gets.
    int lo, hi;
  };
  const Case cases[] = {{"flat", 0, 170, 225}, {"with hot voxels", 20, 150, 225}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = block_volume();
    // The hot voxels lie in one row inside the block, x 9 to 28 at y 9 and z 5, away from the
    // probe. A window stretched up to 30000 would show 600 at about 5 of 255, far below the
    // accepted range.
    auto*** g = kub_array3d<int16_t>(v.get(), 0);
    for (int i = 0; i < c.hot; ++i)
      g[5][9][9 + i] = 30000;
    start(std::move(v));
    window->set_view(ViewPreset::axial);
    const double probe[3] = {20.5, 40.5, 16.5};
    double x, y;
    xy(probe, &x, &y);
    const auto s = window->snapshot();
    const uint8_t* p = s.pixel(static_cast<int>(x), static_cast<int>(y));
    EXPECT_GE(p[0], c.lo);
    EXPECT_LE(p[0], c.hi);
    // The top end of the ramp is level plus half the window; it has to stay below the hot value.
    EXPECT_LT(window->level() + 0.5 * window->window(), 30000.0);
    // Takes the whole setup down by hand so that the next case starts with a new server and so a
    // new first window.
    TearDown();
    // The boards are already unlinked; without this the fixture's own TearDown after the loop
    // would go for them again.
    board = -1;
  }
}

TEST_F(WindowTest, ReplacedGroupsMoveClearedAndRemovedOnesVanish) {
  start(small_phantom());
  window->set_view(ViewPreset::axial);
  const float red[4] = {1, 0, 0, 1};
  // Returns an owning pointer. The calls below dereference the temporary, which lives to the end
  // of the full statement and so outlasts the transfer.
  auto sphere_at = [&](float x, float y) {
    kub::ObjectGroupPtr g(KUB_NewObjectGroup(1));
    const float c[3] = {x, y, 26};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 5.0f), red);
    return g;
  };
  // The tops of the two spheres, z 26 + 5. They are 34 voxels apart in x and in y, so neither
  // covers the other's pixel.
  const double here[3] = {14, 14, 31}, there[3] = {48, 48, 31};
  double hx, hy, tx, ty;
  const int32_t id = send(*sphere_at(14, 14));
  xy(here, &hx, &hy);
  xy(there, &tx, &ty);
  auto s = window->snapshot();
  EXPECT_LT(nearest(s, hx, hy, {255, 0, 0}), 60);
  EXPECT_GT(nearest(s, tx, ty, {255, 0, 0}), 60);
  // The same id again: the sphere moves.
  update(*sphere_at(48, 48), id, [&] { return window->group_summary(id).solid_points > 0; });
  s = window->snapshot();
  EXPECT_GT(nearest(s, hx, hy, {255, 0, 0}), 60);
  EXPECT_LT(nearest(s, tx, ty, {255, 0, 0}), 60);
  // An empty group clears the id.
  kub::ObjectGroupPtr empty(KUB_NewObjectGroup(1));
  // An emptied id stays known to the window with no actors, while a removed one, further down, is
  // no longer present. The two waits differ for that reason.
  update(*empty, id, [&] { return window->group_summary(id).actors == 0; });
  s = window->snapshot();
  EXPECT_GT(nearest(s, tx, ty, {255, 0, 0}), 60);
  // A second id, then removed.
  const int32_t other = send(*sphere_at(14, 14));
  // The emptied id is still taken, so the new group must not be given it.
  EXPECT_NE(other, id);
  s = window->snapshot();
  EXPECT_LT(nearest(s, hx, hy, {255, 0, 0}), 60);
  ASSERT_EQ(KUBipc_RemoveObjectGroup(other), 0);
  ASSERT_TRUE(pump([&] { return !window->group_summary(other).present; }));
  s = window->snapshot();
  EXPECT_GT(nearest(s, hx, hy, {255, 0, 0}), 60);
}

TEST_F(WindowTest, GroupsAlreadyHeldShowWhenTheWindowOpens) {
  // Set up by hand instead of through start(), because the group has to reach the server before a
  // window exists.
  board = next_board();
  ServerOptions so;
  so.board_number = board;
  so.log = quiet_log;
  std::string why;
  server = Server::create(so, small_phantom(), &why);
  ASSERT_TRUE(server) << why;
  // A client before the window: the server's own loop on a thread for the transfer.
  std::thread loop([&] { server->run(); });
  ASSERT_EQ(KUBipc_InitializeClient("window test", board), 0);
  std::vector<Shown> shown;
  auto g = every_type(&shown);
  int32_t id = -1;
  ASSERT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
  // The transfer has returned by now, so the group is in the server. Stopping and joining comes
  // before the window is created, which leaves a single thread working with the server.
  server->request_stop();
  loop.join();
  // The loop cannot run again; the window only reads what the server holds.
  WindowOptions wo;
  wo.offscreen = true;
  wo.run_server_loop = false;
  wo.width = 640;
  wo.height = 480;
  window = Window::create(*server, wo, &why);
  ASSERT_TRUE(window) << why;
  // Read without pump(): the window has to pick up the held groups while it is being created.
  EXPECT_EQ(window->group_summary(id).actors, 4);
  window->set_view(ViewPreset::axial);
  const auto s = window->snapshot();
  double x, y;
  xy(shown[0].at, &x, &y);
  EXPECT_LT(nearest(s, x, y, shown[0].colour), 60);
}

// ---- the cursor ----

TEST_F(WindowTest, ClickOnASliceMovesTheCursorAndTheBroadcastBoardFollows) {
  start(small_phantom());
  struct Case {
    const char* what;
    ViewPreset view;
    int fixed; // the axis the clicked slice keeps
    // The two free coordinates in axis order: for the coronal case, where y is fixed, they are x
    // and z.
    double at[2];
    float voxel_size;
  };
  const Case cases[] = {
      {"axial slice from above", ViewPreset::axial, 2, {20.5, 44.5}, 1.0f},
      {"coronal slice from the front", ViewPreset::coronal, 1, {10.25, 7.75}, 1.0f},
      {"sagittal slice from the side", ViewPreset::sagittal, 0, {50.5, 25.5}, 1.0f},
      {"axial slice, 2.5 mm voxels", ViewPreset::axial, 2, {40.5, 12.5}, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sends a size only when it changes. 1 and 2.5 are exact in float, so the wait can compare for
    // equality.
    if (c.voxel_size != static_cast<float>(window->voxel_size())) {
      ASSERT_EQ(KUBipc_SendVoxelSize(c.voxel_size), 0);
      ASSERT_TRUE(pump([&] { return window->voxel_size() == c.voxel_size; }));
    }
    window->set_view(c.view);
    // Read anew for each case, since the clicks build on each other: the slice clicked here lies
    // where the previous case left the cursor.
    const KubVector3D before = server->cursor();
    // A point on the slice: the fixed axis at the slice's voxel centre, the other two as given.
    double p[3];
    // A slice is drawn through the middle of its voxel: cursor z 16 or 16.75 both give the plane z
    // 16.5. A point off the plane would project to a pixel that hits the slice somewhere else.
    const double fixed = std::floor(c.fixed == 0 ? before.x : c.fixed == 1 ? before.y : before.z) + 0.5;
    // j moves on just for the free axes. With y fixed and {10.25, 7.75} given, p becomes (10.25,
    // fixed, 7.75).
    for (int k = 0, j = 0; k < 3; ++k)
      p[k] = k == c.fixed ? fixed : c.at[j++];
    double x, y;
    xy(p, &x, &y);
    window->click(static_cast<int32_t>(std::lround(x)), static_cast<int32_t>(std::lround(y)));
    const KubVector3D after = server->cursor();
    const double got[3] = {after.x, after.y, after.z};
    const double was[3] = {before.x, before.y, before.z};
    // The kept axis has to be exactly unchanged, fraction included. The other two are allowed the
    // error of clicking on a whole pixel: 0.7 voxels at size 1, but 0.6 / 2.5 + 0.1 = 0.34 at size
    // 2.5.
    for (int k = 0; k < 3; ++k) {
      if (k == c.fixed)
        EXPECT_EQ(got[k], was[k]) << k;
      else
        EXPECT_NEAR(got[k], p[k], 0.6 / c.voxel_size + 0.1) << k;
    }
    // Read without waiting: the click has to have updated server, board and window by the time it
    // returns.
    const KubIpcBroadcastInfo info = broadcast();
    EXPECT_EQ(info.cursor_position.x, after.x);
    EXPECT_EQ(info.cursor_position.y, after.y);
    EXPECT_EQ(info.cursor_position.z, after.z);
    EXPECT_EQ(window->cursor().x, after.x);
  }
}

TEST_F(WindowTest, ClickBesideTheVolumeLeavesTheCursor) {
  start(small_phantom());
  window->set_view(ViewPreset::axial);
  const KubVector3D before = server->cursor();
  // Close to the corner of the image, where the axial view shows background.
  window->click(2, 2);
  const KubVector3D after = server->cursor();
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.z, before.z);
}

TEST_F(WindowTest, ArrowKeysStepTheChosenSliceAndPageKeysChooseIt) {
  start(small_phantom());
  const KubVector3D c{10.25f, 20.5f, 30.75f};
  ASSERT_EQ(KUBipc_SendCursorPosition(&c), 0);
  ASSERT_TRUE(pump([&] { return window->cursor().z == 30.75f; }));
  // A key and the state expected after it. The steps form one chain, each starting from the state
  // the step before has left.
  struct Step {
    const char* key;
    SliceAxis chosen;
    KubVector3D cursor;
  };
  // Steps move by one whole voxel and keep the fraction, 30.75 to 31.75. "Prior" and "Next" are
  // the X names of Page Up and Page Down: the first goes from axial to coronal to sagittal and
  // round again, the second the other way.
  const Step steps[] = {
      {"Up", SliceAxis::axial, {10.25f, 20.5f, 31.75f}},
      {"Up", SliceAxis::axial, {10.25f, 20.5f, 31.75f}}, // the last slice (z 31) stays
      {"Down", SliceAxis::axial, {10.25f, 20.5f, 30.75f}},
      {"Prior", SliceAxis::coronal, {10.25f, 20.5f, 30.75f}},
      {"Down", SliceAxis::coronal, {10.25f, 19.5f, 30.75f}},
      {"Prior", SliceAxis::sagittal, {10.25f, 19.5f, 30.75f}},
      {"Up", SliceAxis::sagittal, {11.25f, 19.5f, 30.75f}},
      {"Prior", SliceAxis::axial, {11.25f, 19.5f, 30.75f}},
      {"Next", SliceAxis::sagittal, {11.25f, 19.5f, 30.75f}},
      {"Next", SliceAxis::coronal, {11.25f, 19.5f, 30.75f}},
      {"Up", SliceAxis::coronal, {11.25f, 20.5f, 30.75f}},
  };
  for (const Step& s : steps) {
    window->key(s.key);
    EXPECT_EQ(window->chosen_slice(), s.chosen) << s.key;
    const KubVector3D got = server->cursor();
    EXPECT_FLOAT_EQ(got.x, s.cursor.x) << s.key;
    EXPECT_FLOAT_EQ(got.y, s.cursor.y) << s.key;
    EXPECT_FLOAT_EQ(got.z, s.cursor.z) << s.key;
    EXPECT_EQ(broadcast().cursor_position.y, got.y);
  }
  // Down from slice 0 stays at 0.
  window->set_chosen_slice(SliceAxis::sagittal);
  // The steps above end at x 11.25, so eleven presses reach 0.25 and the last four must change
  // nothing.
  for (int i = 0; i < 15; ++i)
    window->key("Down");
  EXPECT_FLOAT_EQ(server->cursor().x, 0.25f);
}

TEST_F(WindowTest, CursorSentByTheWorkstationMovesTheSlices) {
  start(block_volume());
  window->set_view(ViewPreset::axial);
  // A ramp from 400 to 800: the block's 600 falls in the middle at about 128, and the 0 around it
  // is black.
  window->set_window_level(400, 600);
  // The axial slice at z 2 lies below the block (all 0); at z 10 it cuts the block (600).
  const double probe[3] = {30.5, 20.5, 10.5};
  double x, y;
  KubVector3D c{5, 5, 2};
  ASSERT_EQ(KUBipc_SendCursorPosition(&c), 0);
  ASSERT_TRUE(pump([&] { return window->cursor().z == 2.0f; }));
  // Projected once and used for both snapshots, as the camera does not move when the cursor does.
  xy(probe, &x, &y);
  auto s = window->snapshot();
  EXPECT_LT(s.pixel(static_cast<int>(x), static_cast<int>(y))[0], 10);
  c.z = 10;
  ASSERT_EQ(KUBipc_SendCursorPosition(&c), 0);
  ASSERT_TRUE(pump([&] { return window->cursor().z == 10.0f; }));
  s = window->snapshot();
  EXPECT_NEAR(s.pixel(static_cast<int>(x), static_cast<int>(y))[0], 128, 12);
}

// ---- channels, window and level, volume rendering ----

TEST_F(WindowTest, ChannelWindowAndLevelSetTheSliceGreysAndColours) {
  start(block_volume());
  window->set_view(ViewPreset::axial);
  const double probe[3] = {20.5, 40.5, 16.5};
  double x, y;
  xy(probe, &x, &y);
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  struct Case {
    double window, level;
    int grey;
  };
  // 600 on the ramp level ± window / 2, clamped to 0..255.
  const Case cases[] = {{400, 600, 128}, {400, 400, 255}, {400, 800, 0}, {1200, 300, 191}, {2400, 0, 191}};
  for (const Case& c : cases) {
    window->set_window_level(c.window, c.level);
    const auto s = window->snapshot();
    const uint8_t* p = s.pixel(px, py);
    EXPECT_NEAR(p[0], c.grey, 8) << c.window << " " << c.level;
    // Equal channels mean a true grey without a tint.
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
  }
  // Keys: w narrows by 0.8, W widens by 1.25, l and L move the level by a tenth of the window.
  window->set_window_level(500, 600);
  window->key("w");
  EXPECT_DOUBLE_EQ(window->window(), 400.0);
  // The level step follows the current window, so the order of the keys counts: L at window 400
  // adds 40 to 600, while l below, at window 500, takes 50 from 640 and ends at 590, not back at
  // 600.
  window->key("L");
  EXPECT_DOUBLE_EQ(window->level(), 640.0);
  window->key("W");
  window->key("l");
  EXPECT_DOUBLE_EQ(window->window(), 500.0);
  EXPECT_DOUBLE_EQ(window->level(), 590.0);
  window->key("a"); // the channel's range 0..600
  EXPECT_DOUBLE_EQ(window->window(), 600.0);
  EXPECT_DOUBLE_EQ(window->level(), 300.0);
  // The packed colour channel shows its colour whatever the grey window.
  window->key("bracketright");
  EXPECT_EQ(window->channel(), 1);
  auto s = window->snapshot();
  EXPECT_LT(distance(s.pixel(px, py), {200, 30, 60}), 12);
  window->key("bracketright"); // wraps to 0
  EXPECT_EQ(window->channel(), 0);
  window->key("bracketleft");
  EXPECT_EQ(window->channel(), 1);
  // Key a had left the ramp 0 to 600, on which the block would be 255. The 204 expected below, 0.8
  // x 255, shows that switching to a channel brings back its first window.
  window->set_channel(0);
  s = window->snapshot();
  EXPECT_NEAR(s.pixel(px, py)[0], 204, 8); // the channel's first window: the flat block at 80 % grey
}

TEST_F(WindowTest, VolumeRenderingShowsTheBlockWhereSlicesAreOff) {
  start(block_volume());
  window->set_view(ViewPreset::axial);
  window->set_slices_visible(false);
  // Two points at the same height, one in the block and one at x 3.5, before the block begins at
  // 8.
  const double inside[3] = {20.5, 40.5, 16}, outside[3] = {3.5, 40.5, 16};
  double ix, iy, ox, oy;
  xy(inside, &ix, &iy);
  xy(outside, &ox, &oy);
  auto s = window->snapshot();
  const uint8_t bg[3] = {s.pixel(0, 0)[0], s.pixel(0, 0)[1], s.pixel(0, 0)[2]};
  const Rgb back{bg[0], bg[1], bg[2]};
  // With slices and volume rendering both off, even the pixel over the block is background. This
  // makes the difference after the key attributable to the rendering.
  EXPECT_LT(distance(s.pixel(static_cast<int>(ix), static_cast<int>(iy)), back), 6);
  window->key("v");
  EXPECT_TRUE(window->volume_rendering());
  s = window->snapshot();
  EXPECT_GT(distance(s.pixel(static_cast<int>(ix), static_cast<int>(iy)), back), 60);
  EXPECT_LT(distance(s.pixel(static_cast<int>(ox), static_cast<int>(oy)), back), 6);
  // The colour channel renders in its colour: red above green and blue.
  window->set_channel(1);
  s = window->snapshot();
  const uint8_t* p = s.pixel(static_cast<int>(ix), static_cast<int>(iy));
  // Compares channels with each other and not with fixed values, because shading and opacity
  // change the brightness of a rendered volume.
  EXPECT_GT(p[0], p[1] + 30);
  EXPECT_GT(p[0], p[2] + 30);
  window->key("v");
  s = window->snapshot();
  EXPECT_LT(distance(s.pixel(static_cast<int>(ix), static_cast<int>(iy)), back), 6);
}

TEST_F(WindowTest, AppendedChannelsAndReplacedVolumesShow) {
  start(block_volume());
  window->set_view(ViewPreset::axial);
  EXPECT_EQ(window->volume_size().c, 2);
  // A computed channel from the workstation: 300 in the block.
  const KubIntSize4D size{kX, kY, kZ, 1};
  const int32_t unit = KUB_VOXEL_UNIT_SINT16, type = KUB_VOXEL_TYPE_GREY;
  kub::RawVolumePtr ch(KUB_NewRawVolumeData(&size, &unit, &type));
  auto*** g = kub_array3d<int16_t>(ch.get(), 0);
  for (int z = 4; z < 28; ++z)
    for (int y = 8; y < 56; ++y)
      for (int x = 8; x < 56; ++x)
        g[z][y][x] = 300;
  ASSERT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 0), 0);
  // The block volume has two channels, so the appended one becomes number 2 and the count 3.
  ASSERT_TRUE(pump([&] { return window->volume_size().c == 3; }));
  EXPECT_EQ(window->channel(), 0); // the shown channel stays
  const double probe[3] = {20.5, 40.5, 16.5};
  double x, y;
  xy(probe, &x, &y);
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  struct Case {
    int32_t channel;
    int grey; // on the ramp -600 .. 600
  };
  for (const Case c : {Case{2, 191}, Case{0, 255}}) {
    window->set_channel(c.channel);
    // Set after the channel, since switching channels brings its first window and would undo an
    // earlier setting.
    window->set_window_level(1200, 0);
    // On the ramp from -600 to 600, 300 is at 900 / 1200 and gives 191, while 600 is at the top
    // and gives 255.
    EXPECT_NEAR(window->snapshot().pixel(px, py)[0], c.grey, 8) << c.channel;
  }
  // A whole new volume of another size: the window takes its size, cursor and box.
  const KubIntSize4D small{32, 16, 8, 1};
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&small, &unit, &type));
  ASSERT_EQ(KUBipc_SendRawVolumeData(v.get()), 0);
  // The width goes from 64 to 32, which makes it a clear sign that the new volume has arrived. Its
  // voxels are never filled; the checks concern sizes, cursor and box.
  ASSERT_TRUE(pump([&] { return window->volume_size().x == 32; }));
  const KubIntSize4D shown = window->volume_size();
  EXPECT_EQ(shown.y, 16);
  EXPECT_EQ(shown.z, 8);
  EXPECT_EQ(shown.c, 1);
  EXPECT_EQ(window->channel(), 0);
  EXPECT_EQ(window->cursor().x, server->cursor().x);
  EXPECT_EQ(window->cursor().z, server->cursor().z);
  int32_t o[3], sz[3];
  window->box(o, sz);
  // The box covers the whole new volume; the old one would reach outside it.
  EXPECT_EQ(sz[0], 32);
  EXPECT_EQ(sz[2], 8);
}

// ---- box VOI and oblique plane ----

TEST_F(WindowTest, BoxVoiFollowsTheWorkstationAndTheWidgetPublishesIt) {
  start(small_phantom());
  KubIntVector3D o{4, 6, 2};
  KubIntSize3D sz{20, 10, 8};
  // The box just points at o and sz, so both have to live until the send returns.
  const KubIntBox3D b{&o, &sz};
  ASSERT_EQ(KUBipc_SendBoxVOI(&b), 0);
  ASSERT_TRUE(pump([&] {
    int32_t wo[3], ws[3];
    window->box(wo, ws);
    // Both values differ from the starting box over the whole volume, so the wait cannot end
    // before the new box is in.
    return wo[0] == 4 && ws[1] == 10;
  }));
  // The outline's corner edge is drawn in green.
  window->set_view(ViewPreset::axial);
  window->set_slices_visible(false);
  // The box spans x 4 to 24, y 6 to 16 and z 2 to 10, so this is the middle of its upper edge at y
  // 6.
  const double edge[3] = {14, 6, 10};
  double x, y;
  xy(edge, &x, &y);
  EXPECT_LT(nearest(window->snapshot(), x, y, {0, 255, 0}, 2), 40);
  struct Case {
    double lo[3], hi[3];
    int32_t origin[3], size[3];
  };
  // Rounding is applied to the two corners and the size is their difference. In the second case z
  // 2.5 becomes 3 and 20.4 becomes 20, so the size is 17, although 20.4 - 2.5 is 17.9.
  const Case cases[] = {
      {{10, 12, 3}, {30, 40, 20}, {10, 12, 3}, {20, 28, 17}},
      {{10.4, 11.6, 2.5}, {29.6, 40.2, 20.4}, {10, 12, 3}, {20, 28, 17}}, // to whole voxels
      {{-5, -5, -5}, {200, 200, 200}, {0, 0, 0}, {64, 64, 32}},           // kept in the volume
  };
  for (const Case& c : cases) {
    window->drag_box_widget(c.lo, c.hi);
    int32_t so[3], ss[3];
    server->box(so, ss);
    // Called for its side effect of filling box_origin and box_size; the returned copy has no box.
    broadcast();
    const int32_t bo[3] = {box_origin.x, box_origin.y, box_origin.z};
    const int32_t bs[3] = {box_size.x, box_size.y, box_size.z};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(so[k], c.origin[k]) << k;
      EXPECT_EQ(ss[k], c.size[k]) << k;
      EXPECT_EQ(bo[k], c.origin[k]) << k;
      EXPECT_EQ(bs[k], c.size[k]) << k;
    }
  }
}

TEST_F(WindowTest, ObliqueSectionShowsTheVolumeOnThePlane) {
  start(block_volume());
  window->set_view(ViewPreset::axial);
  window->set_slices_visible(false);
  window->set_window_level(400, 600);
  const double probe[3] = {20.5, 40.5, 16};
  double x, y;
  xy(probe, &x, &y);
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  EXPECT_LT(window->snapshot().pixel(px, py)[0], 40); // background
  const double up[3] = {0, 0, 1};
  // The normal points along z towards the axial camera, so the section is seen face on and the
  // block's 600 shows as mid-grey on the ramp 400 to 800.
  window->turn_oblique_plane(up); // turns the widget and its section on
  EXPECT_NEAR(window->snapshot().pixel(px, py)[0], 128, 12);
  window->key("o"); // off again
  EXPECT_LT(window->snapshot().pixel(px, py)[0], 40);
}

TEST_F(WindowTest, TurnedObliquePlanePublishesItsAxes) {
  start(small_phantom());
  const double normals[][3] = {{0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {0.3, -0.5, 0.8}};
  for (const auto& n0 : normals) {
    window->turn_oblique_plane(n0);
    double n[3] = {n0[0], n0[1], n0[2]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Some of the normals are not of unit length, (0, 1, 1) for example has length 1.414, so they
    // are scaled before the dot products are compared with 0 and 1.
    for (double& v : n)
      v /= len;
    const KubIpcBroadcastInfo info = broadcast();
    // Of the view values, elements 3 to 5 hold the first in-plane axis u and 6 to 8 the second, v.
    // Both pointers reach into the local info and are valid for this round of the loop.
    const float *u = info.view_values + 3, *v = info.view_values + 6;
    // Dot products: uu and vv have to be 1, the mixed ones 0, so that u, v and n are perpendicular
    // and the two axes have unit length.
    double uu = 0, vv = 0, uv = 0, un = 0, vn = 0;
    for (int k = 0; k < 3; ++k) {
      uu += u[k] * u[k];
      vv += v[k] * v[k];
      uv += u[k] * v[k];
      un += u[k] * n[k];
      vn += v[k] * n[k];
    }
    EXPECT_NEAR(uu, 1.0, 1e-4);
    EXPECT_NEAR(vv, 1.0, 1e-4);
    EXPECT_NEAR(uv, 0.0, 1e-4);
    EXPECT_NEAR(un, 0.0, 1e-4);
    EXPECT_NEAR(vn, 0.0, 1e-4);
    // u × v is the normal itself (not its opposite): the plane keeps its turning sense.
    const double cz = u[0] * v[1] - u[1] * v[0], cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2];
    // The dot product with n is 1 when the directions agree and would be -1 with u and v swapped,
    // which the checks above would not notice.
    EXPECT_NEAR(cx * n[0] + cy * n[1] + cz * n[2], 1.0, 1e-3);
    float wu[3], wv[3];
    window->oblique_plane(wu, wv);
    EXPECT_FLOAT_EQ(wu[0], u[0]);
    EXPECT_FLOAT_EQ(wv[2], v[2]);
  }
}

// ---- screenshots ----

bool is_png(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that is missing or shorter than eight bytes leaves gcount() below 8 and counts as no
  // PNG. The comparison is with the fixed signature that opens every PNG file.
  char sig[8] = {};
  f.read(sig, 8);
  return f.gcount() == 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
}

TEST_F(WindowTest, ScreenshotWaitsForTheNextObjectGroup) {
  // The process id keeps test processes that share the temporary directory from using the same
  // file.
  const std::string path = ::testing::TempDir() + "window-shot-" + std::to_string(getpid()) + ".png";
  // A file left from an earlier run would otherwise pass for a new screenshot.
  std::filesystem::remove(path);
  WindowOptions wo;
  wo.screenshot_path = path;
  start(small_phantom(), wo);
  // Several rounds without a group: the window has had its chances to draw, yet must not have
  // written the file.
  for (int i = 0; i < 20; ++i)
    window->process_pending();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<Shown> shown;
  send(*every_type(&shown));
  EXPECT_TRUE(pump([&] { return window->screenshots_written() == 1; }));
  EXPECT_TRUE(is_png(path));
  // Only once.
  send(*every_type(&shown));
  // send() returns once the window has taken the second group, so a second screenshot would have
  // had its trigger by now.
  EXPECT_EQ(window->screenshots_written(), 1);
  std::filesystem::remove(path);
}

TEST_F(WindowTest, ScreenshotAfterADelayAndOnTheKey) {
  const std::string path = ::testing::TempDir() + "window-delay-" + std::to_string(getpid()) + ".png";
  std::filesystem::remove(path);
  WindowOptions wo;
  wo.screenshot_path = path;
  wo.screenshot_delay_ms = 150;
  start(small_phantom(), wo);
  // No group is sent in this test: with a delay set, the time alone has to start the screenshot.
  EXPECT_TRUE(pump([&] { return window->screenshots_written() == 1; }));
  EXPECT_TRUE(is_png(path));
  std::filesystem::remove(path);
  // The file is removed first, so finding it again shows that the key wrote it. The count is read
  // without waiting, as the key has to finish the file before it returns.
  window->key("k");
  EXPECT_EQ(window->screenshots_written(), 2);
  EXPECT_TRUE(is_png(path));
  std::filesystem::remove(path);
  EXPECT_FALSE(window->write_png("/nonexistent-dir/x.png"));
}

// ---- interactive speed ----

// The frame times are measured and reported, not judged: they depend on what else the machine runs.
TEST_F(WindowTest, HundredThousandTrackLinePointsAreOneActorThinnedWhileMoving) {
  start(small_phantom());
  // The scene without the lines first, for comparison.
  window->time_rotation(5, 2.0);
  const double empty = window->time_rotation(30, 3.0, true);
  const int32_t lines = 1000, points = 100;
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(lines));
  for (int32_t l = 0; l < lines; ++l) {
    KubPolylineObject* pl = KUB_NewPolylineObject(points);
    KUB_AddColorsToPolylineObject(pl);
    // The lines fan out as a cone: they start at (32, 32, 4) and end on a circle of radius 24 at z
    // 28, line l at its own angle.
    const double a = 6.283185307 * l / lines;
    for (int32_t k = 0; k < points; ++k) {
      const double t = static_cast<double>(k) / (points - 1);
      pl->points[3 * k] = static_cast<float>(32 + 24 * t * std::cos(a));
      pl->points[3 * k + 1] = static_cast<float>(32 + 24 * t * std::sin(a));
      pl->points[3 * k + 2] = static_cast<float>(4 + 24 * t);
      float* c = pl->point_colors.data() + 4 * k;
      c[0] = static_cast<float>(std::fabs(std::cos(a)));
      c[1] = static_cast<float>(std::fabs(std::sin(a)));
      c[2] = 0.5f;
      // Opacity falls along the line from 1 to about 0.37 at the last point, so the timing
      // includes translucent lines.
      c[3] = static_cast<float>(std::pow(0.99, k));
    }
    const float white[4] = {1, 1, 1, 1};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, pl, white);
  }
  const int32_t id = send(*g);
  const auto sum = window->group_summary(id);
  // A thousand polylines have to be merged into one actor with one cell each; an actor per line
  // would be far too slow to turn.
  EXPECT_EQ(sum.actors, 1);
  EXPECT_EQ(sum.line_cells, lines);
  EXPECT_EQ(sum.line_points, int64_t{lines} * points);
  // While the view moves every line is still there, from fewer points; its ends are kept.
  EXPECT_LT(sum.moving_line_points, sum.line_points);
  // Two points per line are the least that keeps both ends. The upper limit allows 30000 points in
  // all plus those ends, 32000 here against 100000 in the full set.
  EXPECT_GE(sum.moving_line_points, 2 * int64_t{lines});
  EXPECT_LE(sum.moving_line_points, 30000 + 2 * int64_t{lines});
  window->time_rotation(10, 2.0); // warm-up: the point budget settles to the machine's speed
  const double moving = window->time_rotation(60, 3.0, true);
  const double still = window->time_rotation(20, 3.0, false);
  std::printf("rotating %d track-line points: %.2f ms per frame while dragged (%.1f frames per second), "
              "%.2f ms per still frame; the scene without them %.2f ms\n",
              lines * points,
              moving,
              1000.0 / moving,
              still,
              empty);
  // Puts the times into GoogleTest's report as well as on the console.
  RecordProperty("moving_ms_per_frame", std::to_string(moving));
  RecordProperty("still_ms_per_frame", std::to_string(still));
  RecordProperty("empty_scene_ms_per_frame", std::to_string(empty));
}

TEST_F(WindowTest, DraggingTheViewThinsLinesAndTheStillFrameHasThemAll) {
  start(small_phantom());
  window->set_view(ViewPreset::axial);
  window->set_slices_visible(false);
  // 400 straight lines of 200 points each along x, one per y row pair and z layer, in one colour.
  const int32_t lines = 400, points = 200;
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(lines));
  for (int32_t l = 0; l < lines; ++l) {
    KubPolylineObject* pl = KUB_NewPolylineObject(points);
    for (int32_t k = 0; k < points; ++k) {
      pl->points[3 * k] = 4.0f + 56.0f * static_cast<float>(k) / (points - 1);
      pl->points[3 * k + 1] = 4.0f + static_cast<float>(l % 20) * 2.5f;
      pl->points[3 * k + 2] = 20.0f + static_cast<float>(l / 20) * 0.2f;
    }
    const float cyan[4] = {0, 1, 1, 1};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, pl, cyan);
  }
  const int32_t id = send(*g);
  const auto sum = window->group_summary(id);
  EXPECT_EQ(sum.line_points, int64_t{lines} * points);
  EXPECT_LT(sum.moving_line_points, sum.line_points);
  // Straight lines look the same from fewer points: while moving they still reach their ends.
  const double ends[][3] = {{4.5, 4, 20}, {59.5, 4, 20}, {32, 4 + 19 * 2.5, 20}, {59.5, 4 + 19 * 2.5, 20.2}};
  const auto still = window->snapshot();
  // Stands in for a drag: snapshots between the two calls are drawn in the reduced form.
  window->set_moving(true);
  const auto moving = window->snapshot();
  window->set_moving(false);
  for (const auto& p : ends) {
    double x, y;
    xy(p, &x, &y);
    EXPECT_LT(nearest(still, x, y, {0, 255, 255}), 30);
    EXPECT_LT(nearest(moving, x, y, {0, 255, 255}), 30);
  }
  EXPECT_EQ(window->group_summary(id).line_points, sum.line_points); // the group itself is unchanged
}

TEST_F(WindowTest, ManyTubesAreDrawnAsTheirCentrelinesWhileTheViewMoves) {
  start(small_phantom());
  window->set_view(ViewPreset::axial);
  window->set_slices_visible(false);
  // 40 tubes of 100 points along x, radius 3, rows 8 apart in y and 2 layers in z.
  const int32_t tubes = 40, points = 100;
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(tubes));
  for (int32_t t = 0; t < tubes; ++t) {
    KubTubeObject* tb = KUB_NewTubeObject(points);
    KUB_AddColorsToTubeObject(tb);
    for (int32_t k = 0; k < points; ++k) {
      tb->points[3 * k] = 6.0f + 52.0f * static_cast<float>(k) / (points - 1);
      // Seven rows 8 apart with radius 3 leave gaps of 2 between neighbours, so a point on a
      // tube's flank is not covered by the next one.
      tb->points[3 * k + 1] = 6.0f + 8.0f * static_cast<float>(t % 7);
      tb->points[3 * k + 2] = t < 7 ? 26.0f : 8.0f; // the first row layer on top
      tb->radii[k] = 3.0f;
      const float green[4] = {0, 1, 0, 1};
      std::copy(green, green + 4, tb->point_colors.data() + 4 * k);
    }
    const float white[4] = {1, 1, 1, 1};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, tb, white);
  }
  const int32_t id = send(*g);
  EXPECT_EQ(window->group_summary(id).tube_points, int64_t{tubes} * points);
  // Off the centreline (2.2 of the radius 3) on the tube's top; on the centreline itself.
  const double side[3] = {30, 6 + 8 * 2 + 2.2, 26 + std::sqrt(9.0 - 2.2 * 2.2)}, centre[3] = {30, 6 + 8 * 2, 29};
  double sx, sy, cx, cy;
  xy(side, &sx, &sy);
  xy(centre, &cx, &cy);
  // Asks for a clear surplus of green and not for a fixed colour, because shading darkens the tube
  // towards its flank.
  auto green = [](const uint8_t* p) { return p[1] > 90 && p[1] > p[0] + 60 && p[1] > p[2] + 60; };
  const auto still = window->snapshot();
  window->set_moving(true);
  const auto moving = window->snapshot();
  window->set_moving(false);
  // A third snapshot shows that the full tubes come back once the movement ends.
  const auto again = window->snapshot();
  EXPECT_TRUE(green(still.pixel(static_cast<int>(sx), static_cast<int>(sy))));
  EXPECT_FALSE(green(moving.pixel(static_cast<int>(sx), static_cast<int>(sy))));
  EXPECT_LT(nearest(moving, cx, cy, {0, 255, 0}, 2), 30);
  EXPECT_TRUE(green(again.pixel(static_cast<int>(sx), static_cast<int>(sy))));
}

// ---- run_window ----

TEST_F(WindowTest, RunWindowReturnsWhenTheServerStops) {
  // Without start(): run_window makes its own window, so the fixture's stays empty and just the
  // server is prepared.
  board = next_board();
  ServerOptions so;
  so.board_number = board;
  so.log = quiet_log;
  std::string why;
  server = Server::create(so, small_phantom(), &why);
  ASSERT_TRUE(server) << why;
  WindowOptions wo;
  wo.width = 320;
  wo.height = 240;
  // run_window blocks this thread, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    server->request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kub::renderer::run_window(*server, wo), 0);
  stopper.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Below the 600 ms of the stopper to leave room for timing, yet enough to show that the call did
  // not return at once. The upper limit catches a loop that fails to notice the stop.
  EXPECT_GE(s, 0.5);
  EXPECT_LT(s, 10.0);
}

TEST_F(WindowTest, RunWindowClosesAfterItsScreenshotAndServesMeanwhile) {
  board = next_board();
  ServerOptions so;
  so.board_number = board;
  so.log = quiet_log;
  std::string why;
  server = Server::create(so, small_phantom(), &why);
  ASSERT_TRUE(server) << why;
  const std::string path = ::testing::TempDir() + "window-run-" + std::to_string(getpid()) + ".png";
  std::filesystem::remove(path);
  WindowOptions wo;
  wo.width = 320;
  wo.height = 240;
  wo.screenshot_path = path;
  wo.close_after_screenshot = true;
  // The workstation's side on another thread: one group, which triggers the screenshot.
  std::thread client([&] {
    // Gives the window time to open before the group arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (KUBipc_InitializeClient("window test", board) != 0)
      return;
    std::vector<Shown> shown;
    int32_t id = -1;
    // The temporary group lives until the transfer has returned.
    KUBipc_TransferObjectGroup(every_type(&shown).get(), &id);
  });
  EXPECT_EQ(kub::renderer::run_window(*server, wo), 0);
  client.join();
  // Nobody calls request_stop() in this test, so run_window has returned because of the
  // screenshot, and the file has to be complete by then.
  EXPECT_TRUE(is_png(path));
  std::filesystem::remove(path);
}

// ---- real X events ----

bool have_xdotool() { return std::system("command -v xdotool > /dev/null 2>&1") == 0; }

// The window on screen with its own loop on a thread; clicks and keys come from the X server
// (xdotool's test extension), as a user's would.
TEST_F(WindowTest, ClicksAndKeysFromTheXServerReachTheWindow) {
  if (!have_xdotool())
    GTEST_SKIP() << "no xdotool";
  board = next_board();
  ServerOptions so;
  so.board_number = board;
  so.log = quiet_log;
  std::string why;
  server = Server::create(so, small_phantom(), &why);
  ASSERT_TRUE(server) << why;
  // Unique to this process, so that the search by title below finds this window and no other.
  const std::string title = "zentraview-xtest-" + std::to_string(getpid());
  const double target[3] = {20.5, 44.5, 16.5}; // on the axial slice (cursor z 16)
  // Hands the click position from the window's thread to the test. Waiting for it also makes sure
  // that the window exists and its view is set before events are sent.
  std::promise<std::pair<int, int>> where;
  auto at = where.get_future();
  std::thread ui([&] {
    WindowOptions wo;
    wo.width = 400;
    wo.height = 300;
    wo.title = title;
    std::string err;
    // Created, run and destroyed on this one thread; the test thread talks to it through the X
    // server and reads the result from the server object.
    auto w = Window::create(*server, wo, &err);
    if (!w) {
      where.set_value({-1, -1});
      return;
    }
    w->set_view(ViewPreset::axial);
    double x = -1, y = -1;
    // The position is turned over for X, which counts rows from the top: in this window of height
    // 300, y 100 becomes 300 - 1 - 100 = 199.
    w->project(target, &x, &y);
    where.set_value({static_cast<int>(std::lround(x)), 300 - 1 - static_cast<int>(std::lround(y))});
    w->run();
  });
  const auto [px, py] = at.get();
  ASSERT_GE(px, 0);
  auto sh = [](const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()); };
  // The title is anchored at both ends, as xdotool takes it for a pattern that could match part of
  // a longer one.
  const std::string find = "xdotool search --sync --name '^" + title + "$'";
  std::string wid;
  for (int i = 0; i < 100 && wid.empty(); ++i) {
    if (FILE* f = popen(find.c_str(), "r")) {
      char line[64] = {};
      // The first line of output is one window id; its newline is cut off because the id goes into
      // the commands below.
      if (std::fgets(line, sizeof line, f))
        wid = std::strtok(line, "\n");
      pclose(f);
    }
    if (wid.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Results are collected here and judged after the join: an ASSERT that returned earlier would
  // destroy a running std::thread, which ends the process.
  bool moved = false, stepped = false;
  if (!wid.empty()) {
    // Out of the way of other tests' windows (top left) and on top.
    sh("xdotool windowmove --sync " + wid + " 860 700 windowraise " + wid);
    sh("xdotool mousemove --window " + wid + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The event travels through the X server and the window's thread, so the cursor is polled for
    // up to five seconds. The tolerance of 0.7 voxels covers the rounding to a whole pixel.
    while (!moved && std::chrono::steady_clock::now() < until) {
      const KubVector3D c = server->cursor();
      moved = std::fabs(c.x - target[0]) < 0.7 && std::fabs(c.y - target[1]) < 0.7;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the click has settled, so the key's step is measured from there. Up moves the
    // axial slice, the one chosen at the start, by exactly one voxel.
    const float z0 = server->cursor().z;
    sh("xdotool key --window " + wid + " Up");
    const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stepped && std::chrono::steady_clock::now() < until2) {
      stepped = server->cursor().z == z0 + 1.0f;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  server->request_stop(); // the window's loop ends with the server's
  ui.join();
  ASSERT_FALSE(wid.empty()) << "window not found";
  EXPECT_TRUE(moved);
  EXPECT_TRUE(stepped);
}

} // namespace
