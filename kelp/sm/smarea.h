#ifndef KELP_SM_SMAREA_H
#define KELP_SM_SMAREA_H

/* Storage areas for class-based containers whose allocator must take memory from the storage
   manager. An SMArea owns one storage area; its blocks are freed only through it (SM_free on
   them is refused with 925), and freeing a pointer that is not one of its blocks throws before
   anything changes. CppMemory allocates in one shared area, "C++ Memory Area". */

#include <cstddef>
#include <new>
#include <string>

#include "kelp/zr_export.h"

namespace Kez::Memory {

class ZR_EXPORT SMArea {
 public:
  /* A pointer that lies in no block of the block storage manager. */
  class ZR_EXPORT incorrect_free_store_operator : public std::bad_alloc {
   public:
    ~incorrect_free_store_operator() override;
    const char* what() const noexcept override; /* "bad allocation" */
  };
  /* A pointer that lies in a block of another pool than the area's. */
  class ZR_EXPORT bad_pointer : public std::bad_alloc {
   public:
    ~bad_pointer() override;
    const char* what() const noexcept override; /* "bad allocation" */
  };

  SMArea(const char* name, size_t initial_size);
  /* Frees the area with all its blocks (unless the storage manager has stopped meanwhile, which
     released it already). */
  virtual ~SMArea();
  /* One owner per area: a copy would free it twice. */
  SMArea(const SMArea&) = delete;
  SMArea& operator=(const SMArea&) = delete;

  /* A block of n bytes; n = 0 gives a real, distinct block of 1 byte. */
  void* allocate(size_t n);
  /* Null does nothing; a pointer of no block or of another pool throws. */
  void free(void* p);
  /* Frees the area and creates it again from the stored name with a new initial size. */
  void recreate(size_t initial_size);
  /* Frees the area; the object stays, without an area, until recreate. */
  void freeArea();

  const std::string& askName() const;
  int askArea() const;

 private:
  void create(size_t initial_size);
  bool ownsLiveArea() const;

  friend class CppMemory;

  std::string m_name;
  int m_area;
  unsigned m_session;  // the storage manager's run the area belongs to
};

class ZR_EXPORT CppMemory {
 public:
  static void* allocate(size_t n);
  static void free(void* p);

 private:
  static void validate();
  static SMArea* m_cppMemArea;
};

}  // namespace Kez::Memory

#endif
