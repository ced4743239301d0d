#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace service::http {

// nghttp2's memory for one session. Blocks of a page or more are mapped on
// their own: nghttp2 touches little of them (its stream table, its frame
// buffer), and pages never touched cost nothing. The frame buffer's pages
// can also be given back while the session is idle. It must outlive the
// session that uses it.
class Nghttp2Memory {
 public:
  static constexpr std::size_t MAPPED_FROM = 4096;
  static constexpr std::size_t FRAME_BUFFER_FROM = 16 * 1024;

  Nghttp2Memory() = default;
  Nghttp2Memory(const Nghttp2Memory&) = delete;
  Nghttp2Memory& operator=(const Nghttp2Memory&) = delete;
  ~Nghttp2Memory();

  // The table to hand to nghttp2; it points at this object.
  nghttp2_mem table();

  // Frames were built since the pages were last given back.
  void written() { written_since_release_ = true; }
  // Gives back the pages of the frame-sized blocks, if anything was written
  // since and a second has passed: giving pages back costs a call and a
  // fault on the next frame. Only while no frame is being built.
  void release_idle_pages(std::chrono::steady_clock::time_point now);

  std::size_t mapped_blocks() const { return mapped_.size(); }

 private:
  struct MappedBlock {
    void* address;
    std::size_t size;
  };

  static void* allocate(std::size_t size, void* self);
  static void release(void* pointer, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* pointer, std::size_t size, void* self);
  MappedBlock* find_mapped(void* pointer);

  std::vector<MappedBlock> mapped_;
  bool written_since_release_ = false;
  std::chrono::steady_clock::time_point released_at_{};
};

}  // namespace service::http
