#pragma once
// SHA-256 from the system's own library: OpenSSL's libcrypto on POSIX (sha256_openssl.cpp),
// Windows' CNG (sha256_cng.cpp). Both use the processor's SHA instructions where it has them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/sha256.h"

namespace platform {

/// A digest being taken: the bytes given to Update, in any pieces, make the digest of Finish.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  /// Adds |bytes| to the digest.
  void Update(std::span<const std::uint8_t> bytes);
  void Update(const void* bytes, std::size_t size) {
    Update(std::span(static_cast<const std::uint8_t*>(bytes), size));
  }

  /// The digest of every byte given so far; none where the library failed at any step (it can't
  /// allocate its state). The hasher is spent: a later call gives none.
  std::optional<Sha256> Finish();

 private:
  struct State;  // the backend's
  std::unique_ptr<State> state_;
};

}  // namespace platform
