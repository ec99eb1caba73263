/*
 * Answers numbered inquiries about the user and the session, stores one user setting, and tests
 * for the manager privilege by group membership. The setting lives in the shared start state,
 * where fm1921 writes it and fm1920 reads it back. Results and refusals travel through the status
 * pointer.
 */
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace {

constexpr const char* kManagerGroup = "ZRII_MANAGER";

// Names of the process's groups; a group without a name is left out.
std::vector<std::string> process_group_names() {
  std::vector<gid_t> gids;
  int n = getgroups(0, nullptr);
  if (n < 0) return {};
  gids.resize(static_cast<size_t>(n));
  n = getgroups(n, gids.data());
  if (n < 0) return {};
  gids.resize(static_cast<size_t>(n));
  // getgroups may omit the effective group, so it is added; a duplicate is harmless to a name
  // search.
  gids.push_back(getegid());
  std::vector<std::string> names;
  std::vector<char> scratch(4096);
  for (gid_t gid : gids) {
    struct group entry {};
    struct group* found = nullptr;
    int rc;
    // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB, after
    // which the group is skipped.
    while ((rc = getgrgid_r(gid, &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (size_t{1} << 20))
      scratch.resize(scratch.size() * 2);
    if (rc == 0 && found != nullptr && found->gr_name != nullptr)
      names.emplace_back(found->gr_name);
  }
  return names;
}

bool is_manager() {
  const char* user = MACH_ask_username();
  if (user == nullptr || *user == '\0') return false;
  // An injected list replaces the process's groups entirely, even when empty.
  const std::vector<std::string>* injected = CFI__start_state().injected_groups;
  const std::vector<std::string> names = injected != nullptr ? *injected : process_group_names();
  return std::find(names.begin(), names.end(), kManagerGroup) != names.end();
}

}  // namespace

extern "C" {

void fm1920(const int* code, void* value, int* status) {
  // This return leaves both value and *status unwritten.
  if (CFI__debug_disables(1920)) return;
  *status = 0;
  // Thousands are dropped, so 1012 acts as 12; fm1921 compares the full code and refuses 1012.
  switch (*code % 1000) {
    case 12: {
      auto* out = static_cast<FNAME*>(value);
      const char* user = MACH_ask_username();
      // Longer names are cut; text needs one byte beyond the maximum for the terminator.
      const size_t n = std::min<size_t>(user != nullptr ? strlen(user) : 0, CFI_FNAME_MAX_LENGTH);
      if (n > 0) memcpy(out->text, user, n);
      out->text[n] = '\0';
      out->length = static_cast<uint32_t>(n);
      break;
    }
    case 13:
      *static_cast<int*>(value) = static_cast<short>(CFI__start_state().user_setting);
      break;
    case 14:
      *static_cast<int*>(value) = 253;
      break;
    case 21:
      *static_cast<int*>(value) = 103;
      break;
    default:
      *status = -123;
      break;
  }
}

void fm1921(const int* code, const int* value, int* status) {
  switch (*code) {
    case 13:
      CFI__start_state().user_setting = static_cast<short>(*value);
      *status = 0;
      break;
    case 12:
      *status = 0;
      break;
    default:
      *status = -121;
      break;
  }
}

void fm1925(const int* privilege, int* status) {
  const int priv = *privilege % 1000;
  // Out-of-range privileges get 0, the same answer as a denial.
  if (priv < 0 || priv > 15) {
    *status = 0;
    return;
  }
  if (priv != CFI_PRIV_MANAGER) {
    ERROR_assertion_failed(ERROR_line, "priv == CFI_PRIV_MANAGER");
  }
  *status = is_manager() ? 1 : 0;
}

}  // extern "C"
