// The speed of the SHA-256 hasher alone (platform/sha256.h: OpenSSL's libcrypto on Linux, CNG on
// Windows), over bytes in memory fed in a conversion's 2 MiB pieces: the median of 5 runs, in
// MiB/s.
//   sha256_speed [MiB per run, 1024]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "platform/sha256.h"

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  std::vector<std::uint8_t> piece(kPiece);
  std::mt19937 random(7);
  for (std::uint8_t& byte : piece) byte = static_cast<std::uint8_t>(random());
  std::vector<double> speeds;
  std::optional<Sha256> digest;
  for (int run = 0; run < 5; ++run) {
    const auto begin = std::chrono::steady_clock::now();
    platform::Sha256Hasher hasher;
    for (std::size_t done = 0; done < mebibytes; done += kPiece >> 20) hasher.Update(piece);
    digest = hasher.Finish();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - begin;
    speeds.push_back(static_cast<double>(mebibytes) / seconds.count());
  }
  if (!digest) return 1;
  std::sort(speeds.begin(), speeds.end());
  std::printf("sha256 of %zu MiB in 2 MiB pieces: %.0f MiB/s (median of 5; %.0f to %.0f), %s\n",
              mebibytes, speeds[2], speeds.front(), speeds.back(), Sha256Text(*digest).c_str());
  return 0;
}
