#pragma once
// Walks over the ROI and study lists by row and by id; T is ROI_OBJECT or STUDY_OBJECT (both carry an
// int16 `id`). A null list behaves as an empty one.

#include "volume/raw_volume.h"

#include <cstdint>

namespace kub::objects {

template <class T> T* list_item_at_row(const KubObjectList* list, int32_t row) {
  if (!list || row < 0)
    return nullptr;
  int32_t i = 0;
  for (KubObjectListNode* n = list->head; n; n = n->next, ++i)
    if (i == row)
      return static_cast<T*>(n->data);
  return nullptr;
}

template <class T> int32_t list_row_of_id(const KubObjectList* list, int16_t id) {
  if (!list)
    return -1;
  int32_t i = 0;
  for (KubObjectListNode* n = list->head; n; n = n->next, ++i)
    if (n->data && static_cast<T*>(n->data)->id == id)
      return i;
  return -1;
}

// Unlinks the item with this id and hands it to release; 0, or -1 when it is not listed.
template <class T, class Release> int32_t list_remove_id(KubObjectList* list, int16_t id, Release release) {
  if (!list)
    return -1;
  for (KubObjectListNode* n = list->head; n; n = n->next) {
    auto* item = static_cast<T*>(n->data);
    if (item && item->id == id) {
      KUB_RemoveNodeFromList(n, list);
      release(item);
      return 0;
    }
  }
  return -1;
}

} // namespace kub::objects
