#include "rpc/protocol/frame_buffer.h"

#include <array>
#include <utility>
#include <vector>

#include "rpc/protocol/recycler.h"

namespace rpc::protocol {
namespace {

constexpr std::array<size_t, 4> kClasses = {512, 1024, 2048, 4096};
// Enough for bursts of concurrent replies; beyond that buffers are freed.
constexpr size_t kKeptPerClass = 256;
// Each thread keeps a few of each class for itself, so that a thread that
// encodes and writes its own replies (an I/O thread) reuses its buffers
// without taking the shared stock's lock, which the other threads take too.
constexpr size_t kKeptPerThread = 32;

using Stock = Recycler<std::unique_ptr<char[]>>;
using Local = std::array<std::vector<std::unique_ptr<char[]>>, 4>;

Local& local() {
  thread_local Local kept;
  return kept;
}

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
    if (auto& mine = local()[i]; !mine.empty()) {
      data_ = std::move(mine.back());
      mine.pop_back();
      return;
    }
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
  if (c >= 0) {
    if (auto& mine = local()[static_cast<size_t>(c)]; mine.size() < kKeptPerThread) {
      mine.push_back(std::move(data_));
    } else {
      stock(static_cast<size_t>(c)).give(std::move(data_));
    }
  }
  data_.reset();
  size_ = capacity_ = 0;
}

size_t keptFrameBuffers(size_t capacity) {
  int c = classOf(capacity);
  if (c < 0) return 0;
  return local()[static_cast<size_t>(c)].size() + stock(static_cast<size_t>(c)).kept();
}

}  // namespace rpc::protocol
