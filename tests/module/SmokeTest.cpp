/*
 * Checks that a TempFolder's directory exists while it lives and disappears once it is destroyed.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(Support, TempFolderIsCreatedAndRemoved) {
  std::wstring path;
  {
    zqtest::TempFolder folder;
    path = folder.Path();
    EXPECT_TRUE(zqtest::FileExists(path));
  }
  EXPECT_FALSE(zqtest::FileExists(path));
}
