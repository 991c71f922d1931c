#include "rpc/protocol/frame_buffer.h"

#include <array>
#include <utility>

#include "rpc/protocol/recycler.h"

namespace rpc::protocol {
namespace {

constexpr std::array<size_t, 4> kClasses = {512, 1024, 2048, 4096};
// Enough for bursts of concurrent replies; beyond that buffers are freed.
constexpr size_t kKeptPerClass = 256;

using Stock = Recycler<std::unique_ptr<char[]>>;

Stock& stock(size_t sizeClass) {
  // Never destroyed: buffers may come back while static objects go away.
  static auto* stocks = new std::array<Stock, kClasses.size()>{
      Stock(kKeptPerClass), Stock(kKeptPerClass), Stock(kKeptPerClass), Stock(kKeptPerClass)};
  return (*stocks)[sizeClass];
}

int classOf(size_t capacity) {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (capacity == kClasses[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

FrameBuffer::FrameBuffer(size_t size) : size_(size), capacity_(size) {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (size > kClasses[i]) continue;
    capacity_ = kClasses[i];
    data_ = stock(i).take([&] { return std::make_unique_for_overwrite<char[]>(capacity_); });
    return;
  }
  data_ = std::make_unique_for_overwrite<char[]>(size);
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FrameBuffer::~FrameBuffer() {
  release();
}

void FrameBuffer::release() {
  int c = data_ ? classOf(capacity_) : -1;
  if (c >= 0) stock(static_cast<size_t>(c)).give(std::move(data_));
  data_.reset();
  size_ = capacity_ = 0;
}

size_t keptFrameBuffers(size_t capacity) {
  int c = classOf(capacity);
  return c < 0 ? 0 : stock(static_cast<size_t>(c)).kept();
}

}  // namespace rpc::protocol
