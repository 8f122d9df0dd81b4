// Small vectors and boxes.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- small vectors and boxes ----

KubVector3D* KUB_NewVector3D(float x, float y, float z) {
  // Memory comes from malloc, so it must go back through free, as KUB_DeleteVector3D does. A
  // failed allocation is returned as null and nothing is written.
  auto* v = static_cast<KubVector3D*>(std::malloc(sizeof(KubVector3D)));
  if (v)
    *v = KubVector3D{x, y, z};
  return v;
}

KubVector3D* KUB_CopyVector3D(const KubVector3D* v) { return v ? KUB_NewVector3D(v->x, v->y, v->z) : nullptr; }

void KUB_DeleteVector3D(KubVector3D* v) { std::free(v); }

KubVector2D* KUB_NewVector2D(float x, float y) {
  auto* v = static_cast<KubVector2D*>(std::malloc(sizeof(KubVector2D)));
  if (v)
    *v = KubVector2D{x, y};
  return v;
}

void KUB_DeleteVector2D(KubVector2D* v) { std::free(v); }

KubIntVector3D* KUB_NewIntVector3D(int32_t x, int32_t y, int32_t z) {
  auto* v = static_cast<KubIntVector3D*>(std::malloc(sizeof(KubIntVector3D)));
  if (v)
    *v = KubIntVector3D{x, y, z};
  return v;
}

void KUB_DeleteIntVector3D(KubIntVector3D* v) { std::free(v); }

KubIntSize3D* KUB_NewIntSize3D(int32_t x, int32_t y, int32_t z) {
  auto* v = static_cast<KubIntSize3D*>(std::malloc(sizeof(KubIntSize3D)));
  if (v)
    *v = KubIntSize3D{x, y, z};
  return v;
}

void KUB_DeleteIntSize3D(KubIntSize3D* v) { std::free(v); }

float KUB_InnerProduct3D(const KubVector3D* a, const KubVector3D* b) {
  if (!a || !b)
    return 0.0f;
  // Products and sum are formed in double, z first and x last. For (1e8, 1, -1e8) and (1, 1, 1)
  // the steps are -1e8, -99999999, 1; a float sum would lose the 1.
  const double s = static_cast<double>(a->z) * b->z + static_cast<double>(a->y) * b->y +
                   static_cast<double>(a->x) * b->x;
  return static_cast<float>(s);
}

void KUB_OuterProduct3D(const KubVector3D* a, const KubVector3D* b, KubVector3D* out) {
  if (!a || !b || !out)
    return;
  const KubVector3D r{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *out = r; // out may alias a or b
}

float KUB_VectorLength3D(const KubVector3D* v) {
  return v ? std::sqrt(v->x * v->x + v->y * v->y + v->z * v->z) : 0.0f;
}

float KUB_NormalizeVector3D(KubVector3D* v) {
  if (!v)
    return 0.0f;
  const float len = KUB_VectorLength3D(v);
  // A zero vector has no direction: it is left unchanged and the division below is never reached.
  if (len == 0.0f)
    return 0.0f;
  // Example: (3, 0, 4) has length 5, so each component is scaled by 0.2, giving about (0.6, 0,
  // 0.8), and 5 is returned.
  const float inv = 1.0f / len;
  v->x *= inv;
  v->y *= inv;
  v->z *= inv;
  return len;
}

KubBox3D* KUB_NewBox3D(const KubVector3D* origin, const KubVector3D* size) {
  // calloc leaves both pointers null, so KUB_DeleteBox3D can release a box that was only half
  // built.
  auto* box = static_cast<KubBox3D*>(std::calloc(1, sizeof(KubBox3D)));
  if (!box)
    return nullptr;
  // The box owns fresh copies, never the caller's pointers. A missing origin becomes (0, 0, 0) and
  // a missing size (1, 1, 1).
  box->origin = origin ? KUB_CopyVector3D(origin) : KUB_NewVector3D(0.0f, 0.0f, 0.0f);
  box->size = size ? KUB_CopyVector3D(size) : KUB_NewVector3D(1.0f, 1.0f, 1.0f);
  if (!box->origin || !box->size) {
    KUB_DeleteBox3D(box);
    return nullptr;
  }
  return box;
}

KubIntBox3D* KUB_NewIntBox3D(const KubIntVector3D* origin, const KubIntSize3D* size) {
  auto* box = static_cast<KubIntBox3D*>(std::calloc(1, sizeof(KubIntBox3D)));
  if (!box)
    return nullptr;
  box->origin = origin ? KUB_NewIntVector3D(origin->x, origin->y, origin->z) : KUB_NewIntVector3D(0, 0, 0);
  box->size = size ? KUB_NewIntSize3D(size->x, size->y, size->z) : KUB_NewIntSize3D(1, 1, 1);
  if (!box->origin || !box->size) {
    KUB_DeleteBox3D(box);
    return nullptr;
  }
  return box;
}

void KUB_DeleteBox3D(KubBox3D* box) {
  if (!box)
    return;
  // The parts go first, because their pointers are read from the box itself.
  KUB_DeleteVector3D(box->origin);
  KUB_DeleteVector3D(box->size);
  std::free(box);
}

void KUB_DeleteBox3D(KubIntBox3D* box) {
  if (!box)
    return;
  KUB_DeleteIntVector3D(box->origin);
  KUB_DeleteIntSize3D(box->size);
  std::free(box);
}

int32_t KUB_CheckIfBoxIsWithinBox(const KubIntBox3D* inner, const KubIntBox3D* outer) {
  if (!inner || !outer || !inner->origin || !inner->size || !outer->origin || !outer->size)
    return 0;
  // 64-bit operands keep origin + size from overflowing: 1 + 2147483647 stays 2147483648 and
  // compares as too large. Equality counts as inside, so a box lies within itself.
  auto within = [](int64_t io, int64_t is, int64_t oo, int64_t os) { return io >= oo && io + is <= oo + os; };
  return within(inner->origin->x, inner->size->x, outer->origin->x, outer->size->x) &&
                 within(inner->origin->y, inner->size->y, outer->origin->y, outer->size->y) &&
                 within(inner->origin->z, inner->size->z, outer->origin->z, outer->size->z)
             ? 1
             : 0;
}
