// SHA-256 of the system's library (platform/sha256.h) against FIPS 180's examples, and the same
// digest whichever pieces the bytes come in.

#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.h"

namespace {

std::string DigestText(const std::string& bytes) {
  platform::Sha256Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  std::optional<Sha256> digest = hasher.Finish();
  // "none" can equal no digest, so a hasher that fails shows up as a mismatch and the empty
  // optional is not read.
  return digest ? Sha256Text(*digest) : "none";
}

TEST(Sha256, GivesTheDigestsOfFips180) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  // The lengths try the padding, which needs at least 9 bytes: after 56 bytes it no longer fits
  // the 64-byte block and takes a second one. A million bytes fill exactly 15625 blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 16 bytes so that a failure does not print a million letters.
    SCOPED_TRACE(c.bytes.substr(0, 16) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_EQ(DigestText(c.bytes), c.digest);
  }
}

// Every way of cutting the bytes in three, across the 64-byte blocks and their padding.
TEST(Sha256, GivesOneDigestForEverySplitOfTheBytes) {
  std::string bytes;
  // As 37 is odd, the 150 bytes all differ, so pieces swapped or repeated would change the input.
  for (int i = 0; i < 150; ++i) bytes += static_cast<char>(i * 37 + 11);
  const std::string whole = DigestText(bytes);
  for (std::size_t first = 0; first <= bytes.size(); ++first) {
    // Starting at first lets pieces be empty; there are 11476 splits in all.
    for (std::size_t second = first; second <= bytes.size(); ++second) {
      platform::Sha256Hasher hasher;
      hasher.Update(bytes.data(), first);
      hasher.Update(bytes.data() + first, second - first);
      hasher.Update(bytes.data() + second, bytes.size() - second);
      std::optional<Sha256> digest = hasher.Finish();
      ASSERT_TRUE(digest);
      ASSERT_EQ(Sha256Text(*digest), whole) << "split at " << first << " and " << second;
    }
  }
}

TEST(Sha256, IsSpentOnceFinishedAndMovesWithItsBytes) {
  platform::Sha256Hasher hasher;
  hasher.Update("ab", 2);
  // The move comes between two updates, so "ab" must travel along for the digest of "abc" to come
  // out.
  platform::Sha256Hasher moved = std::move(hasher);
  moved.Update("c", 1);
  std::optional<Sha256> digest = moved.Finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(Sha256Text(*digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second Finish gives no digest, rather than the old one or that of no bytes.
  EXPECT_FALSE(moved.Finish());
}

}  // namespace
