#pragma once
// The two intrusive list forms of the runtime.
//
// Circular list: a head is a node that points at itself when empty; records put
// their node first so a node pointer is the record pointer.
// Hash-chain list: a head holds the first node; a node holds its next node and
// the address of the link that points at it.

struct UniListHead {
  UniListHead* next;
  UniListHead* prev;
};

inline void uni_list_init(UniListHead* head) { head->next = head->prev = head; }
inline bool uni_list_empty(const UniListHead* head) { return head->next == head; }

inline void uni_list_insert_between(UniListHead* node, UniListHead* prev, UniListHead* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}

// Inserts right after the head.
inline void uni_list_add_head(UniListHead* node, UniListHead* head) {
  uni_list_insert_between(node, head, head->next);
}

// Inserts right before the head.
inline void uni_list_add_tail(UniListHead* node, UniListHead* head) {
  uni_list_insert_between(node, head->prev, head);
}

// Unlinks the node; its own links are left as they were.
inline void uni_list_del(UniListHead* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

struct HlistNode {
  HlistNode* next;
  HlistNode** pprev;
};

struct HlistHead {
  HlistNode* first;
};

inline bool hlist_empty(const HlistHead* head) { return head->first == nullptr; }

inline void hlist_add_head(HlistNode* node, HlistHead* head) {
  node->next = head->first;
  if (head->first != nullptr) head->first->pprev = &node->next;
  head->first = node;
  node->pprev = &head->first;
}

inline void hlist_del(HlistNode* node) {
  *node->pprev = node->next;
  if (node->next != nullptr) node->next->pprev = node->pprev;
  node->next = nullptr;
  node->pprev = nullptr;
}
