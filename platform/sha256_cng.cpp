// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

#include "platform/sha256.h"

namespace platform {

namespace {

// The algorithm's provider, opened once for the process: its handle serves every thread's hashes.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return opened;
  }();
  return provider;
}

}  // namespace

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash's object is CNG's own memory (a null buffer, Windows 7 and later).
  bool failed = Provider() == nullptr ||
                !BCRYPT_SUCCESS(BCryptCreateHash(Provider(), &hash, nullptr, 0, nullptr, 0, 0));
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept = default;

void Sha256Hasher::Update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes a ULONG count, and a non-const buffer that it only reads.
  constexpr std::size_t kMost = std::size_t{1} << 30;
  while (state_ && !state_->failed && !bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), kMost);
    state_->failed = !BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                                    static_cast<ULONG>(size), 0));
    bytes = bytes.subspan(size);
  }
}

std::optional<Sha256> Sha256Hasher::Finish() {
  std::unique_ptr<State> state = std::move(state_);
  if (!state || state->failed) return std::nullopt;
  Sha256 digest{};
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace platform
