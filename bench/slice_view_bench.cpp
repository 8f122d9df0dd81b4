// One slice view image on the default phantom (128 x 128 x 60, signed 16-bit b=0 channel): sampling
// the 256 x 256 pixels on an axial, an oblique and a spherical view plus the grey mapping, and the
// mapping alone. The budget for a whole repaint while dragging is 2 ms; the drawing itself (a cairo
// surface copy) adds a small fixed part measured in the workstation.
//   slice_view_bench [benchmark flags]

// The sampling and mapping code has no toolkit in it; it is compiled in here so that this benchmark
// links the engine only.
#include "phantom/phantom.h"
#include "ui/slice_render.cpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>

namespace {

const KubRawVolumeData* phantom() {
  static const kub::RawVolumePtr v = [] {
    PhantomOptions o;
    return kub::RawVolumePtr(kub_make_phantom(o, nullptr));
  }();
  return v.get();
}

using StatePtr = std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter>;

StatePtr view_of(int32_t type) {
  StatePtr g(new_slice_view_state());
  attach_slice_view_state_to_volume(g.get(), phantom());
  g->center = {64.0f, 64.0f, 30.0f};
  g->sphere_center = g->center;
  if (type == KUB_VIEW_OBLIQUE) {
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    g->axis_u = {c, 0.0f, s};
    g->axis_v = {0.0f, 1.0f, 0.0f};
  }
  set_slice_view_type(g.get(), type);
  g->view_type = type;
  update_slice_view_state(g.get());
  return g;
}

void BM_RenderSliceView(benchmark::State& state) {
  const auto type = static_cast<int32_t>(state.range(0));
  StatePtr g = view_of(type);
  for (auto _ : state) {
    render_slice_view_state(g.get(), phantom());
    benchmark::DoNotOptimize(g->display_planes[1]->data[0]);
  }
  state.SetItemsProcessed(state.iterations() * kub_view_pixels * kub_view_pixels);
  state.SetLabel(type == KUB_VIEW_AXIAL ? "axial" : type == KUB_VIEW_OBLIQUE ? "oblique" : "spherical");
}
BENCHMARK(BM_RenderSliceView)
    ->Arg(KUB_VIEW_AXIAL)
    ->Arg(KUB_VIEW_OBLIQUE)
    ->Arg(KUB_VIEW_SPHERICAL)
    ->Unit(benchmark::kMicrosecond);

void BM_GreyMapping(benchmark::State& state) {
  StatePtr g = view_of(KUB_VIEW_AXIAL);
  render_slice_view_state(g.get(), phantom());
  for (auto _ : state) {
    map_grey_plane(g.get());
    benchmark::DoNotOptimize(g->display_planes[1]->data[0]);
  }
  state.SetItemsProcessed(state.iterations() * kub_view_pixels * kub_view_pixels);
}
BENCHMARK(BM_GreyMapping)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
