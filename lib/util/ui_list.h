// UiList<T>: the system's doubly linked list of element pointers.
//
// The list owns its links, never the elements: destroying the list (or a
// link) leaves the elements to the caller. A cursor is a link pointer held by
// the caller (UiList<T>::cursor_t); a null cursor stands before the first
// element, so a walk is reset(c) then next(c) until it returns null. Several
// walks can run at once with cursors of their own; the cursor-less forms use
// the cursor that get_cur() gives (the list's built-in one). Deleting the
// element a walk has just visited with delete_elem(e, c) leaves 'c' before
// the element that followed, so the walk goes on with next(c).
//
// Not thread-safe: the owner serialises access.
#ifndef MORV_LIB_UTIL_UI_LIST_H
#define MORV_LIB_UTIL_UI_LIST_H

template <class T>
class UiLink {
 public:
  explicit UiLink(T* e) : elem(e) {}

  UiLink* next = nullptr;
  UiLink* previous = nullptr;
  T* elem;
};

template <class T>
class UiList {
 public:
  typedef UiLink<T>* cursor_t;

  UiList() {}
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;
  virtual ~UiList() { destroy(); }

  // The cursor the cursor-less operations use.
  virtual cursor_t& get_cur() { return _cur; }

  int size() const { return count; }

  // A new link for 'e' at the end (front); the cursor moves to it.
  void insert_last(T* e) { insert_last(e, get_cur()); }
  void insert_last(T* e, cursor_t& c) {
    UiLink<T>* link = new UiLink<T>(e);
    if (listLast != nullptr) {
      link->previous = listLast;
      listLast->next = link;
    } else {
      listFirst = link;
    }
    listLast = link;
    ++count;
    c = link;
  }
  void insert_first(T* e) { insert_first(e, get_cur()); }
  void insert_first(T* e, cursor_t& c) {
    UiLink<T>* link = new UiLink<T>(e);
    if (listFirst != nullptr) {
      link->next = listFirst;
      listFirst->previous = link;
    } else {
      listLast = link;
    }
    listFirst = link;
    ++count;
    c = link;
  }

  // The first (last) element, null when the list is empty.
  T* first() const { return listFirst ? listFirst->elem : nullptr; }
  T* last() const { return listLast ? listLast->elem : nullptr; }

  // Advances the cursor and returns its element; null at the end (the
  // cursor then stays on the last link).
  T* next() { return next(get_cur()); }
  T* next(cursor_t& c) const {
    if (c == listLast) return nullptr;
    c = c ? c->next : listFirst;
    return c->elem;
  }

  void reset() { get_cur() = nullptr; }
  void reset(cursor_t& c) const { c = nullptr; }

  // Unlinks the first (last) link and returns its element; null when empty.
  T* delete_first() {
    if (listFirst == nullptr) return nullptr;
    UiLink<T>* link = listFirst;
    unlink(link, nullptr);
    return release(link);
  }
  T* delete_last() {
    if (listLast == nullptr) return nullptr;
    UiLink<T>* link = listLast;
    unlink(link, link->previous);
    return release(link);
  }

  // Unlinks the link after the cursor (the first link for a null cursor)
  // and returns its element; null when there is none. The cursor stays.
  T* delete_next(cursor_t& c) {
    UiLink<T>* link = c ? c->next : listFirst;
    if (link == nullptr) return nullptr;
    unlink(link, link->previous);
    return release(link);
  }

  // Unlinks the first link holding 'e' and returns 'e'; the cursor then
  // stands before the element that followed (null when 'e' was first).
  // Returns null, changing neither the list nor the cursor, when 'e' is
  // not in the list.
  T* delete_elem(T* e) { return delete_elem(e, get_cur()); }
  T* delete_elem(T* e, cursor_t& c) {
    UiLink<T>* link = listFirst;
    while (link != nullptr && link->elem != e) link = link->next;
    if (link == nullptr) return nullptr;
    UiLink<T>* before = link->previous;
    unlink(link, before);
    c = before;
    release(link);
    return e;
  }

  // Frees every link (never the elements); the list is empty and the
  // cursor null.
  void destroy() { destroy(get_cur()); }
  void destroy(cursor_t& c) {
    while (count > 0 && listFirst != nullptr) delete_first();
    listFirst = listLast = nullptr;
    count = 0;
    _cur = nullptr;
    get_cur() = nullptr;
    c = nullptr;
  }

  // Drops this list's links and takes 'other''s links, count and cursor
  // position; 'other' is left empty with a null cursor.
  void transfer(UiList& other) {
    if (&other == this) return;
    destroy();
    listFirst = other.listFirst;
    listLast = other.listLast;
    count = other.count;
    get_cur() = other.get_cur();
    other.listFirst = other.listLast = nullptr;
    other.count = 0;
    other._cur = nullptr;
    other.get_cur() = nullptr;
  }

 protected:
  UiLink<T>* listFirst = nullptr;
  UiLink<T>* listLast = nullptr;
  int count = 0;
  UiLink<T>* _cur = nullptr;  // link last visited; null = before the first

 private:
  // Takes 'link' out of the chain. A built-in cursor on it moves to
  // 'fallback' (the link before it, or null), so it never dangles.
  void unlink(UiLink<T>* link, UiLink<T>* fallback) {
    if (link->previous) link->previous->next = link->next;
    else listFirst = link->next;
    if (link->next) link->next->previous = link->previous;
    else listLast = link->previous;
    --count;
    if (_cur == link) _cur = fallback;
    cursor_t& cur = get_cur();
    if (cur == link) cur = fallback;
  }
  static T* release(UiLink<T>* link) {
    T* e = link->elem;
    delete link;
    return e;
  }
};

#endif  // MORV_LIB_UTIL_UI_LIST_H
