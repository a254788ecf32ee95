// Whether two databases of the same library have the same scan index: one
// read from the library, one built on load. Every table the scan reads is
// compared, so a stored index that loads can only differ in nothing.
#pragma once

#include <gtest/gtest.h>

#include "Database.h"

namespace zqtest {

inline void ExpectSameIndex(const zq::Database& stored, const zq::Database& built) {
  EXPECT_TRUE(stored.indexStored);
  EXPECT_FALSE(built.indexStored);
  ASSERT_EQ(stored.signatures.size(), built.signatures.size());
  for (std::size_t i = 0; i < stored.signatures.size(); ++i) {
    EXPECT_EQ(stored.signatures[i].strategy, built.signatures[i].strategy) << "pattern " << i;
    EXPECT_EQ(stored.signatures[i].atomSegment, built.signatures[i].atomSegment) << "pattern " << i;
  }
  EXPECT_TRUE(stored.segments == built.segments) << "segments (reachToAtom)";
  EXPECT_EQ(stored.anchoredSignatures, built.anchoredSignatures);
  EXPECT_EQ(stored.exhaustiveSignatures, built.exhaustiveSignatures);
  EXPECT_TRUE(stored.strided == built.strided) << "strided index";
  EXPECT_TRUE(stored.stridedWide == built.stridedWide) << "8-byte strided index";
  EXPECT_TRUE(stored.wideEvery == built.wideEvery) << "8-byte index at every position";
  EXPECT_TRUE(stored.runEnds == built.runEnds) << "run-end index";
  EXPECT_EQ(stored.pairStride, built.pairStride);
  EXPECT_TRUE(stored.stridedPairs == built.stridedPairs) << "strided pairs";
  EXPECT_TRUE(stored.pairs1 == built.pairs1) << "pairs at every position";
  EXPECT_TRUE(stored.split1 == built.split1) << "split pairs";
}

}  // namespace zqtest
