// The window's object groups and the thinned lines drawn while the view moves.

#include "renderer/window/window_impl.h"

namespace kub::renderer {

// ---- groups ----

void Window::Impl::drop_group(int32_t id) {
  auto it = groups.find(id);
  if (it == groups.end())
    return;
  // The renderer holds its own references, so erasing the group alone would leave its actors on
  // the screen. The centreline and halo actors are not in this list and are removed separately.
  for (auto& a : it->second.actors)
    ren->RemoveActor(a);
  if (it->second.tube_line_actor)
    ren->RemoveActor(it->second.tube_line_actor);
  if (it->second.halo_actor)
    ren->RemoveActor(it->second.halo_actor);
  groups.erase(it);
}

void Window::Impl::load_group(int32_t id) {
  // Dropping comes first, so that an id the server no longer has ends up removed and a known one
  // is replaced instead of drawn twice.
  drop_group(id);
  GroupGeometry geo;
  // The geometry is built inside the callback with the present vs, which is why process_pending()
  // loads the groups again when the voxel size changes.
  const bool found =
      server.with_object_group(id, [&](const KubObjectGroup& g) { geo = build_group_geometry(g, vs); });
  if (!found)
    return;
  Group grp;
  grp.summary.present = true;
  auto add = [&](vtkSmartPointer<vtkPolyDataMapper> m, bool lit) {
    auto a = vtkSmartPointer<vtkActor>::New();
    a->SetMapper(m);
    // Picks pass through the objects to the slices.
    a->PickableOff();
    if (!lit)
      a->GetProperty()->LightingOff();
    ren->AddActor(a);
    grp.actors.push_back(a);
  };
  if (geo.lines) {
    auto m = colour_mapper();
    m->SetInputData(geo.lines);
    add(m, false);
    grp.summary.line_cells = geo.lines->GetNumberOfLines();
    grp.summary.line_points = geo.lines->GetNumberOfPoints();
    grp.lines = geo.lines;
    grp.lines_mapper = m;
    // add() has just appended this actor, so back() must be read before the next add().
    grp.lines_actor = grp.actors.back();
    grp.lines_actor->GetProperty()->SetLineWidth(2.0f);
    grp.halo_mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    // Otherwise the mapper could colour the halo from the point data instead of the black set
    // below. The lines are 2 pixels wide and the halo 4, which leaves about one dark pixel on each
    // side.
    grp.halo_mapper->ScalarVisibilityOff();
    grp.halo_mapper->SetInputData(geo.lines);
    grp.halo_actor = vtkSmartPointer<vtkActor>::New();
    grp.halo_actor->SetMapper(grp.halo_mapper);
    grp.halo_actor->PickableOff();
    grp.halo_actor->GetProperty()->LightingOff();
    grp.halo_actor->GetProperty()->SetColor(0.0, 0.0, 0.0);
    grp.halo_actor->GetProperty()->SetOpacity(0.6);
    grp.halo_actor->GetProperty()->SetLineWidth(4.0f);
    ren->AddActor(grp.halo_actor);
  }
  if (geo.tubes) {
    vtkNew<vtkTubeFilter> tube;
    tube->SetInputData(geo.tubes);
    // The active point scalars serve as the tube radii, so the colours have to come from another
    // array, the one colour_mapper() is set up for.
    tube->SetVaryRadiusToVaryRadiusByAbsoluteScalar();
    tube->SetNumberOfSides(10);
    tube->CappingOn();
    auto m = colour_mapper();
    m->SetInputConnection(tube->GetOutputPort());
    add(m, true);
    grp.tube_actor = grp.actors.back();
    grp.summary.tube_cells = geo.tubes->GetNumberOfLines();
    grp.summary.tube_points = geo.tubes->GetNumberOfPoints();
    // The centrelines bypass the tube filter and draw its input directly. They start hidden, and
    // apply_lod() swaps them with the tubes.
    auto lm = colour_mapper();
    lm->SetInputData(geo.tubes);
    grp.tube_line_actor = vtkSmartPointer<vtkActor>::New();
    grp.tube_line_actor->SetMapper(lm);
    grp.tube_line_actor->PickableOff();
    grp.tube_line_actor->GetProperty()->LightingOff();
    grp.tube_line_actor->VisibilityOff();
    ren->AddActor(grp.tube_line_actor);
  }
  if (geo.solids) {
    auto m = colour_mapper();
    m->SetInputData(geo.solids);
    add(m, true);
    grp.summary.solid_points = geo.solids->GetNumberOfPoints();
  }
  if (geo.meshes) {
    auto m = colour_mapper();
    m->SetInputData(geo.meshes);
    add(m, true);
    grp.summary.mesh_triangles = geo.meshes->GetNumberOfPolys();
  }
  grp.summary.actors = static_cast<int32_t>(grp.actors.size());
  groups[id] = std::move(grp);
  // The new points count towards the shared total, so the step of the other groups may change too.
  apply_lod();
}

// ---- lines while moving ----

int32_t Window::Impl::lod_step() const {
  int64_t total = 0;
  for (const auto& g : groups)
    total += g.second.summary.line_points;
  // The division rounds up: 100000 points on a budget of 30000 give step 4, as 3 would still draw
  // about 33333. No points give 0, which is raised to 1 because thinned() needs a step that
  // advances.
  return static_cast<int32_t>(std::max<int64_t>(1, (total + moving_budget - 1) / moving_budget));
}

void Window::Impl::frame_done() {
  if (!moving)
    return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();
  const int64_t before = moving_budget;
  // Between 15 and 30 ms the budget rests, which keeps it from swinging to and fro. Slow frames
  // take it from 30000 to 18000, 10800 and so on, down to 2000. A new step shows from the next
  // frame.
  if (ms > 30.0)
    moving_budget = std::max<int64_t>(2000, moving_budget * 3 / 5);
  else if (ms < 15.0)
    moving_budget = std::min<int64_t>(kMovingLinePoints, moving_budget * 5 / 4);
  if (moving_budget != before)
    apply_lod();
}

void Window::Impl::frame_thunk(vtkObject*, unsigned long event, void* client, void*) {
  auto* self = static_cast<Impl*>(client);
  if (event == vtkCommand::StartEvent)
    self->frame_start = Clock::now();
  else
    self->frame_done();
}

vtkSmartPointer<vtkPolyData> Window::Impl::thinned(vtkPolyData* full, int32_t step) {
  vtkNew<vtkCellArray> cells;
  vtkCellArray* src = full->GetLines();
  const vtkIdType* ids = nullptr;
  vtkIdType n = 0;
  std::vector<vtkIdType> keep;
  for (src->InitTraversal(); src->GetNextCell(n, ids);) {
    keep.clear();
    // With 10 points and step 4 this keeps 0, 4 and 8, and the last point, 9, is added below. With
    // 9 points the loop already ends on 8, and adding it again would double it.
    for (vtkIdType i = 0; i < n; i += step)
      keep.push_back(ids[i]);
    if (n > 0 && (n - 1) % step != 0)
      keep.push_back(ids[n - 1]);
    cells->InsertNextCell(static_cast<vtkIdType>(keep.size()), keep.data());
  }
  auto out = vtkSmartPointer<vtkPolyData>::New();
  // The points are shared and not renumbered, so the kept ids and the colours of each point still
  // match.
  out->SetPoints(full->GetPoints());
  out->GetPointData()->ShallowCopy(full->GetPointData());
  out->SetLines(cells);
  return out;
}

void Window::Impl::apply_lod() {
  const int32_t step = lod_step();
  int64_t tube_points = 0;
  for (const auto& g : groups)
    tube_points += g.second.summary.tube_points;
  const bool tubes_as_lines = moving && tube_points > kMovingTubePoints;
  for (auto& entry : groups) {
    Group& g = entry.second;
    if (g.tube_actor) {
      g.tube_actor->SetVisibility(!tubes_as_lines);
      g.tube_line_actor->SetVisibility(tubes_as_lines);
    }
    if (!g.lines)
      continue;
    // The thinned copy is also made while the view rests, so that it is ready when a move starts.
    // It is made again only for a different step.
    if (step > 1 && (!g.lines_lod || g.lod_step != step)) {
      g.lines_lod = thinned(g.lines, step);
      g.lod_step = step;
    }
    // lines_lod is set whenever step is above 1, so want is not null. The input is swapped only if
    // it differs, which spares the mapper needless updates.
    vtkPolyData* want = moving && step > 1 ? g.lines_lod.GetPointer() : g.lines.GetPointer();
    if (g.lines_mapper->GetInput() != want)
      g.lines_mapper->SetInputData(want);
    if (g.halo_actor)
      g.halo_actor->SetVisibility(!moving);
    g.summary.moving_line_points =
        step > 1 ? g.lines_lod->GetLines()->GetNumberOfConnectivityIds() : g.summary.line_points;
  }
}

void Window::Impl::set_moving(bool on) {
  // Both the view style and the widgets call this, and a repeated state does nothing. Leaving the
  // moving state renders at once, as no other event may follow to bring back the full detail.
  if (on == moving)
    return;
  moving = on;
  apply_lod();
  if (!on)
    render();
}

void Window::Impl::lift_lines() {
  if (groups.empty())
    return;
  vtkCamera* cam = ren->GetActiveCamera();
  double eye[3], focal[3], dir[3];
  cam->GetPosition(eye);
  cam->GetFocalPoint(focal);
  cam->GetDirectionOfProjection(dir);
  const double dist = std::sqrt(vtkMath::Distance2BetweenPoints(eye, focal));
  // Perspective: scaled about the eye, each point stays on its line of sight; parallel: moved along
  // the direction of projection.
  auto lift = [&](double voxels) {
    auto m = vtkSmartPointer<vtkMatrix4x4>::New();
    const double d = voxels * vs;
    // At dist <= d the scale below would be zero or negative and would collapse or mirror the
    // lines, so the plain shift is used instead.
    if (cam->GetParallelProjection() || dist <= d) {
      for (int k = 0; k < 3; ++k)
        m->SetElement(k, 3, -d * dir[k]);
      return m;
    }
    // The matrix maps p to eye + f * (p - eye). With the focal point 100 away and d = 2.5, f is
    // 0.975: a point at that distance comes 2.5 nearer, one at half of it 1.25.
    const double f = 1.0 - d / dist;
    for (int k = 0; k < 3; ++k) {
      m->SetElement(k, k, f);
      m->SetElement(k, 3, (1.0 - f) * eye[k]);
    }
    return m;
  };
  const auto line = lift(kLineLift), halo = lift(kHaloLift);
  for (auto& entry : groups) {
    Group& g = entry.second;
    // The matrix moves only what is drawn; the point data stay unchanged.
    for (vtkActor* a : {g.lines_actor.GetPointer(), g.tube_actor.GetPointer(), g.tube_line_actor.GetPointer()})
      if (a)
        a->SetUserMatrix(line);
    if (g.halo_actor)
      g.halo_actor->SetUserMatrix(halo);
  }
}

void Window::Impl::render_start_thunk(vtkObject*, unsigned long, void* client, void*) {
  static_cast<Impl*>(client)->lift_lines();
}

void Window::Impl::style_thunk(vtkObject*, unsigned long event, void* client, void*) {
  static_cast<Impl*>(client)->set_moving(event == vtkCommand::StartInteractionEvent);
}

} // namespace kub::renderer
