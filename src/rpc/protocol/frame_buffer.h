// The bytes of one encoded frame, in one contiguous buffer.
//
// Buffers of up to 4096 bytes come from four recycled size classes (512,
// 1024, 2048, 4096) and go back when the FrameBuffer is destroyed (to the
// destroying thread's own few first, then to a stock all threads share), so
// keep it alive until its write has completed; larger frames get their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace rpc::protocol {

class FrameBuffer {
 public:
  FrameBuffer() = default;
  // A buffer of `size` bytes, contents unspecified.
  explicit FrameBuffer(size_t size);
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  ~FrameBuffer();

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void release();

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Buffers currently kept for reuse in the size class of `capacity`: by the
// calling thread, and in the stock all threads share.
size_t keptFrameBuffers(size_t capacity);

}  // namespace rpc::protocol
