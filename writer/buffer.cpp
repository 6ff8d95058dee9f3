/*
 * Allocates a zeroed buffer at a given alignment and keeps that alignment in the deleter, since
 * aligned memory must be freed with the same value.
 */
#include "writer/buffer.h"

#include <cstring>
#include <new>

namespace kelvane::writer {

alignedBuffer::alignedBuffer(std::size_t size, std::size_t alignment)
    : bytes_(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{alignment})),
             release{std::align_val_t{alignment}}),
      size_(size) {
  std::memset(bytes_.get(), 0, size);
}

void alignedBuffer::release::operator()(std::uint8_t* bytes) const {
  ::operator delete[](bytes, alignment);
}

}  // namespace kelvane::writer
