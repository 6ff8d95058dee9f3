// Byte buffers aligned in memory, so that a device opened for direct transfers (which bypass the
// system's cache) can take them as they are, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvane::writer {

inline constexpr std::size_t pageAlignment = 4096;

class alignedBuffer {
 public:
  // `size` zero bytes starting at a multiple of `alignment` (a power of two).
  explicit alignedBuffer(std::size_t size, std::size_t alignment = pageAlignment);

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {bytes_.get(), size_}; }
  // The first `count` bytes.
  std::span<std::uint8_t> first(std::size_t count) const { return span().first(count); }

 private:
  struct release {
    std::align_val_t alignment;
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t[], release> bytes_;
  std::size_t size_;
};

}  // namespace kelvane::writer
