// Study and ROI objects against an in-process renderer server: group ids, visibility sends, removal.
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/renderer_objects.h"
#include "objects/test/objects_test_support.h"
#include "renderer/server.h"

#include <algorithm>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kub::objects::test {
namespace {

// Board numbers of this suite: apart from the renderer's own tests (40000 and up).
int32_t next_board() {
  // Processes whose ids differ modulo 600 get separate blocks of 16 numbers, and the largest is
  // 30000 + 599 · 16 + 15 = 39599, below the other range. A process id of 1234 gives 30544 to
  // 30559. After 16 calls the numbers repeat.
  static int32_t n = 0;
  return 30000 + (static_cast<int32_t>(getpid()) % 600) * 16 + n++ % 16;
}

class RendererSideTest : public ObjectsTest {
protected:
  // The server must be running on its own thread before the client connects to the same board
  // number. A failed assertion here skips the test body, but gtest still calls TearDown.
  void SetUp() override {
    ObjectsTest::SetUp();
    kub::renderer::ServerOptions o;
    o.log = [](const char *, void *) {};
    std::string why;
    // A board number taken by a concurrent test process is skipped.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      board_ = next_board();
      o.board_number = board_;
      server_ = kub::renderer::Server::create(o, nullptr, &why);
    }
    ASSERT_NE(server_, nullptr) << why;
    loop_ = std::thread([this] { server_->run(); });
    KUBipc_SetPollCount(200000);
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board_), 0);
  }
  void TearDown() override {
    // Objects first: deleting studies talks to the renderer.
    clean_up_objects();
    // The order matters: the client closes, the server is asked to stop, its thread is joined, and
    // then the server is destroyed, since the thread still uses it until run() returns. The checks
    // cover a SetUp that ended before the server or thread existed.
    KUBipc_CloseClient();
    if (server_)
      server_->request_stop();
    if (loop_.joinable())
      loop_.join();
    server_.reset();
    ObjectsTest::TearDown();
  }
  bool has_group(int32_t id) const {
    const std::vector<int32_t> ids = server_->object_group_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  int32_t objects_in(int32_t id) const {
    // Stays -1 unless the callback runs, so a group that was not found is distinct from an empty
    // one.
    int32_t n = -1;
    server_->with_object_group(id, [&](const KubObjectGroup &g) { n = g.num_objects; });
    return n;
  }
  static KubObjectGroup *one_sphere() {
    KubObjectGroup *g = KUB_NewObjectGroup(1);
    const float c[3] = {1, 2, 3}, rgba[4] = {1, 0, 0, 1};
    KUB_AddObjectToGroup(g, KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 2.0f), rgba);
    return g;
  }

  int32_t board_ = 0;
  std::unique_ptr<kub::renderer::Server> server_;
  std::thread loop_;
};

TEST_F(RendererSideTest, StudyGroupIdsVisibilityAndRemoval) {
  STUDY_OBJECT *ft = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  STUDY_OBJECT *vs = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  ASSERT_NE(ft, nullptr);
  ASSERT_NE(vs, nullptr);
  ASSERT_GE(ft->object_group_id, 0);
  ASSERT_GE(vs->object_group_id, 0);
  EXPECT_NE(ft->object_group_id, vs->object_group_id);
  EXPECT_TRUE(console_has("Assigned object group ID: "));
  EXPECT_TRUE(has_group(ft->object_group_id));
  EXPECT_EQ(objects_in(ft->object_group_id), 0) << "created with an empty group";

  // Assigning the group sends nothing by itself. The renderer's count changes with the send below,
  // or with a menu command that alters visibility.
  ft->object_group = one_sphere();
  vs->object_group = one_sphere();
  send_study_objects_if_visible(ft);
  EXPECT_EQ(objects_in(ft->object_group_id), 1);

  ASSERT_EQ(run_study_menu_command("/Study/Visibility/Hide/Only/Voxel statistics"), 0);
  EXPECT_EQ(ft->visible, 1);
  EXPECT_EQ(vs->visible, 0);
  EXPECT_EQ(objects_in(vs->object_group_id), 0) << "hidden: an empty group under its id";
  EXPECT_EQ(objects_in(ft->object_group_id), 1) << "unchanged, not sent";
  ASSERT_EQ(run_study_menu_command("/Study/Visibility/Show/All"), 0);
  EXPECT_EQ(objects_in(vs->object_group_id), 1) << "shown again: its result group";

  // The id is copied first because deleting the study ends the life of vs.
  const int32_t id = vs->object_group_id;
  ASSERT_EQ(run_study_menu_command("/Study/Delete"), 0); // vs is current
  EXPECT_FALSE(has_group(id));
  EXPECT_TRUE(has_group(ft->object_group_id));
}

TEST_F(RendererSideTest, RoiObjectsAreSentOnlyWhileShown) {
  app->page_mode = KUB_PAGE_ROI_EDITOR; // every visible ROI
  app->roi_object_group_id = request_object_group_id();
  ASSERT_GE(app->roi_object_group_id, 0);
  ASSERT_NE(add_new_roi_object(KUB_ROI_SPHERICAL), nullptr);
  run_roi_menu_command("/ROI/Visibility/Hide/All");
  // Adding and hiding a ROI while show_roi_objects is off builds no group and leaves the
  // renderer's one empty. Once the flag is set, the next visibility command builds and sends it.
  EXPECT_EQ(app->roi_object_group, nullptr) << "not shown: not rebuilt";
  EXPECT_EQ(objects_in(app->roi_object_group_id), 0);
  app->show_roi_objects = 1;
  run_roi_menu_command("/ROI/Visibility/Show/All");
  EXPECT_EQ(objects_in(app->roi_object_group_id), 1);
  clear_roi_objects();
  EXPECT_EQ(objects_in(app->roi_object_group_id), 0);
}

} // namespace
} // namespace kub::objects::test
