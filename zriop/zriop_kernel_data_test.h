// Transmit data of the stand-in kernel for tests: built from a description, and dumped back.
#ifndef ZRIOP_ZRIOP_KERNEL_DATA_TEST_H
#define ZRIOP_ZRIOP_KERNEL_DATA_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/zrtestkernel.h"

namespace zriop_kernel_test {

// Transmit data of the description, text header included.
inline std::string kernel_data(const std::string& description, bool text) {
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(0, zrtestkernel_build(description.c_str(), text ? 1 : 0, &data, &size))
      << zrtestkernel_message();
  std::string bytes(static_cast<const char*>(data), size);
  zrtestkernel_free(data);
  return bytes;
}

// The canonical dump of transmit data.
inline std::string kernel_dump(const std::string& data) {
  char* text = nullptr;
  EXPECT_EQ(0, zrtestkernel_dump(data.data(), data.size(), &text)) << zrtestkernel_message();
  std::string out = text != nullptr ? text : "";
  zrtestkernel_free(text);
  return out;
}

}  // namespace zriop_kernel_test

#endif
