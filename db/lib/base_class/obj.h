// The root of the database row classes: a copy count that the database
// library keeps while a row object is shared between a result and its user.
// Not thread-safe; a row belongs to one thread at a time.
#ifndef MORV_DB_LIB_BASE_CLASS_OBJ_H
#define MORV_DB_LIB_BASE_CLASS_OBJ_H

class Obj {
 public:
  Obj() : _copyCount(0) {}
  virtual ~Obj() {}

  // Raise or lower the copy count and return the new value. The count
  // never goes below 0: lowering it at 0 leaves it at 0.
  unsigned int increment() { return ++_copyCount; }
  unsigned int decrement() {
    if (_copyCount > 0) --_copyCount;
    return _copyCount;
  }
  unsigned int copyCount() const { return _copyCount; }

 protected:
  unsigned int _copyCount;
};

#endif  // MORV_DB_LIB_BASE_CLASS_OBJ_H
