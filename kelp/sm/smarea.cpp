#include "kelp/sm/smarea.h"

#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace Kez::Memory {

SMArea::incorrect_free_store_operator::~incorrect_free_store_operator() = default;
const char* SMArea::incorrect_free_store_operator::what() const noexcept {
  return "bad allocation";
}

SMArea::bad_pointer::~bad_pointer() = default;
const char* SMArea::bad_pointer::what() const noexcept { return "bad allocation"; }

SMArea::SMArea(const char* name, size_t initial_size)
    : m_name(name != nullptr ? name : ""), m_area(-1), m_session(0) {
  create(initial_size);
}

SMArea::~SMArea() {
  if (ownsLiveArea()) SM_free_area(m_area);
}

void SMArea::create(size_t initial_size) {
  m_area = SM_create_area(m_name.c_str(), initial_size);
  m_session = SM__ask_session();
  if (m_area >= 0) SM_enable_general_free(m_area, false);
}

// An area id of an earlier run of the storage manager may belong to someone else by now.
bool SMArea::ownsLiveArea() const {
  return m_area >= 0 && SM__is_started() && m_session == SM__ask_session();
}

// An area of an earlier run is no longer this object's: its id may be another module's now,
// so it is an unknown area here, and no block is one of its blocks.
void* SMArea::allocate(size_t n) {
  if (m_area >= 0 && !ownsLiveArea()) {
    SM__report(SM_err_bad_area, nullptr, m_area);
    return nullptr;
  }
  return SM_alloc_in_area(m_area, n == 0 ? 1 : n);
}

void SMArea::free(void* p) {
  if (p == nullptr) return;
  const int pool = BSM_pool_locate(p, nullptr);
  if (pool == -1) throw incorrect_free_store_operator();
  if (!ownsLiveArea() || pool != SM_ask_bsm_pool(m_area)) throw bad_pointer();
  SM_free_in_area(m_area, p);
}

void SMArea::recreate(size_t initial_size) {
  freeArea();
  create(initial_size);
}

void SMArea::freeArea() {
  if (ownsLiveArea()) SM_free_area(m_area);
  m_area = -1;
}

const std::string& SMArea::askName() const { return m_name; }

int SMArea::askArea() const { return m_area; }

SMArea* CppMemory::m_cppMemArea = nullptr;

void CppMemory::validate() {
  // The shared area goes with the storage manager's stop; a later run gets a new one.
  if (m_cppMemArea != nullptr && m_cppMemArea->askArea() >= 0 &&
      m_cppMemArea->m_session == SM__ask_session() && SM__is_started())
    return;
  // Forgotten before the new one is made: making it may raise (the storage manager stopped,
  // or out of memory), and the next use must not find the deleted one.
  SMArea* old = m_cppMemArea;
  m_cppMemArea = nullptr;
  if (old != nullptr) {
    old->m_area = -1;
    delete old;
  }
  m_cppMemArea = new SMArea("C++ Memory Area", 8192);
}

void* CppMemory::allocate(size_t n) {
  validate();
  return m_cppMemArea->allocate(n);
}

void CppMemory::free(void* p) {
  if (p == nullptr) return;
  validate();
  m_cppMemArea->free(p);
}

}  // namespace Kez::Memory
