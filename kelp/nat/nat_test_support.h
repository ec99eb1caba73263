// The file interface over a private temporary directory, the translation files the committed
// script writes, and shell helpers; shared by the tests of translation files and of the
// national language module.
#ifndef KELP_NAT_NAT_TEST_SUPPORT_H
#define KELP_NAT_NAT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "testkit/files.h"
#include "testkit/kelp_files_test.h"

namespace nat_test {

using testkit::have;
using testkit::run;
using testkit::slurp;

inline std::string data_dir() { return std::string(ZR_SOURCE_DIR) + "/testdata/nat"; }
inline std::string data_file(const std::string& leaf) { return data_dir() + "/" + leaf; }

class NatTest : public testkit::TempDirTest {
 protected:
  NatTest() : TempDirTest("nat") {}
};

}  // namespace nat_test

#endif
