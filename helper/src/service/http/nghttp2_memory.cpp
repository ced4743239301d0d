/*
 * Supplies nghttp2's allocator: requests under MAPPED_FROM go to malloc, larger ones get their own
 * anonymous mapping recorded in mapped_, and each free or realloc looks the pointer up there to
 * choose between munmap and free.
 */
#include "service/http/nghttp2_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace service::http {

namespace {

Nghttp2Memory& owner(void* self) {
  return *static_cast<Nghttp2Memory*>(self);
}

}  // namespace

Nghttp2Memory::~Nghttp2Memory() {
  for (const auto& block : mapped_)
    ::munmap(block.address, block.size);
}

nghttp2_mem Nghttp2Memory::table() {
  return nghttp2_mem{this, &allocate, &release, &allocate_zeroed, &reallocate};
}

void Nghttp2Memory::release_idle_pages(std::chrono::steady_clock::time_point now) {
  // Returns at once unless a frame was written since the last release and at least a second has
  // passed, so pages are given back at most once a second.
  if (!written_since_release_ || now - released_at_ < std::chrono::seconds(1))
    return;
  released_at_ = now;
  written_since_release_ = false;
  // nghttp2 builds every frame afresh in its frame buffer: between frames
  // its content is not needed, and pages given back read as zero.
  for (const auto& block : mapped_) {
    if (block.size >= FRAME_BUFFER_FROM)
      ::madvise(block.address, block.size, MADV_DONTNEED);
  }
}

Nghttp2Memory::MappedBlock* Nghttp2Memory::find_mapped(void* pointer) {
  for (auto& block : mapped_) {
    if (block.address == pointer)
      return &block;
  }
  return nullptr;
}

void* Nghttp2Memory::allocate(std::size_t size, void* self) {
  if (size < MAPPED_FROM)
    return std::malloc(size);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping falls back to malloc; since it is not recorded, release and reallocate later
  // treat it as a malloc block.
  if (block == MAP_FAILED)
    return std::malloc(size);
  try {
    // An unrecorded mapping could never be found again for munmap, so it is unmapped and nghttp2
    // sees a failed allocation.
    owner(self).mapped_.push_back({block, size});
  } catch (const std::bad_alloc&) {
    ::munmap(block, size);
    return nullptr;
  }
  return block;
}

void Nghttp2Memory::release(void* pointer, void* self) {
  auto& mapped = owner(self).mapped_;
  if (auto* block = owner(self).find_mapped(pointer)) {
    ::munmap(block->address, block->size);
    mapped.erase(mapped.begin() + (block - mapped.data()));
    return;
  }
  std::free(pointer);
}

void* Nghttp2Memory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  // Rejects a count whose product with size overflows size_t, for example any count above SIZE_MAX
  // / 8 for 8-byte elements.
  if (size != 0 && count > SIZE_MAX / size)
    return nullptr;
  if (count * size < MAPPED_FROM)
    return std::calloc(count, size);
  return allocate(count * size, self);  // a fresh mapping is zeroed
}

void* Nghttp2Memory::reallocate(void* pointer, std::size_t size, void* self) {
  if (pointer == nullptr)
    return allocate(size, self);
  auto* block = owner(self).find_mapped(pointer);
  if (block == nullptr)
    return std::realloc(pointer, size);
  // A mapped block moves to a new allocation, which is malloc'd if the new size is under
  // MAPPED_FROM; only the smaller of the old and new sizes is copied.
  const std::size_t kept = std::min(size, block->size);
  void* moved = allocate(size, self);
  if (moved == nullptr)
    return nullptr;
  std::memcpy(moved, pointer, kept);  // `block` may have moved meanwhile
  release(pointer, self);
  return moved;
}

}  // namespace service::http
