// The object list.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- object lists ----

KubObjectList* KUB_NewObjectList() { return static_cast<KubObjectList*>(std::calloc(1, sizeof(KubObjectList))); }

void KUB_DeleteObjectList(KubObjectList* list) {
  if (!list)
    return;
  KubObjectListNode* n = list->head;
  while (n) {
    // The link is read before the node is freed, since n->next may not be touched afterwards.
    KubObjectListNode* next = n->next;
    std::free(n);
    n = next;
  }
  std::free(list);
}

// Appends at the tail. A null list and a failed allocation take the same path, leaving the list
// unchanged. calloc leaves next null, which ends forward walks.
KubObjectListNode* KUB_NewNodeAddedToList(KubObjectList* list) {
  auto* node = list ? static_cast<KubObjectListNode*>(std::calloc(1, sizeof(KubObjectListNode))) : nullptr;
  if (!node) {
    kub_console("Not added\n");
    return nullptr;
  }
  node->prev = list->tail;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  ++list->count;
  return node;
}

int32_t KUB_IsNodeInList(const KubObjectListNode* node, const KubObjectList* list) {
  if (!node || !list)
    return 0;
  for (const KubObjectListNode* n = list->head; n; n = n->next)
    if (n == node)
      return 1;
  return 0;
}

int32_t KUB_RemoveNodeFromList(KubObjectListNode* node, KubObjectList* list) {
  // The walk makes removal linear in the list length, but a null node or one from another list
  // gets -1 before any link is changed.
  if (!KUB_IsNodeInList(node, list))
    return -1;
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  --list->count;
  std::free(node);
  return 0;
}
