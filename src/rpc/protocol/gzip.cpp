#include "rpc/protocol/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/result.h"
#include "fmt/format.h"
#include "rpc/protocol/recycler.h"

namespace rpc::protocol {
namespace {

constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr size_t kKeptStreams = 64;
// The trailer that ends every gzip member: a checksum, then the member's
// inflated size (4 bytes each).
constexpr size_t kTrailerSize = 8;
constexpr size_t kKeptScratch = 64;
// Larger scratch buffers are freed instead of kept, to bound idle memory.
constexpr size_t kMaxKeptScratchCapacity = 256 * 1024;
// Deflate spends at least two bits on every 258 bytes it repeats: nothing
// inflates to more than this many times its size.
constexpr size_t kMaxDeflateRatio = 1032;
// zlib counts in 32-bit units; feed it at most this much at a time.
constexpr size_t kMaxStep = std::numeric_limits<uInt>::max();

struct Deflater {
  z_stream z{};
  bool ok;
  Deflater()
      : ok(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                        Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

struct Inflater {
  z_stream z{};
  bool ok;
  Inflater() : ok(inflateInit2(&z, kGzipWindow) == Z_OK) {}
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

template <class T>
Recycler<std::unique_ptr<T>>& streams() {
  // Never destroyed: streams may come back while static objects go away.
  static auto* r = new Recycler<std::unique_ptr<T>>(kKeptStreams);
  return *r;
}

Recycler<std::unique_ptr<std::string>>& scratch() {
  static auto* r = new Recycler<std::unique_ptr<std::string>>(kKeptScratch);
  return *r;
}

// Makes room for at least `more` bytes after `used` and points zlib at it.
void growOutput(z_stream& z, std::string& out, size_t used, size_t more) {
  if (out.size() < used + more) out.resize(used + more);
  z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
  z.avail_out = static_cast<uInt>(std::min(out.size() - used, kMaxStep));
}

void feedInput(z_stream& z, std::string_view in, size_t& fed) {
  size_t step = std::min(in.size() - fed, kMaxStep);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
  z.avail_in = static_cast<uInt>(step);
  fed += step;
}

// The size field of the trailer that ends `in` (little-endian).
uint32_t lastMemberSize(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

SharedBytes takeScratch() {
  std::unique_ptr<std::string> s = scratch().take([] { return std::make_unique<std::string>(); });
  s->clear();
  return SharedBytes(s.release(), [](std::string* p) {
    std::unique_ptr<std::string> owned(p);
    if (owned->capacity() <= kMaxKeptScratchCapacity) scratch().give(std::move(owned));
  });
}

bool gzipCompress(std::string_view in, std::string& out) {
  if (in.size() > kMaxStep) return false;  // no frame can carry it anyway
  auto d = streams<Deflater>().take([] { return std::make_unique<Deflater>(); });
  if (!d->ok || deflateReset(&d->z) != Z_OK) return false;
  z_stream& z = d->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  growOutput(z, out, 0, deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  // Flush the input first, as a flushing writer does, then finish the member.
  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    for (;;) {
      if (z.avail_out == 0) growOutput(z, out, used, out.size() / 2 + 64);
      size_t before = z.avail_out;
      int rc = deflate(&z, flush);
      used += before - z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // A sync flush is complete once zlib left output room unused.
      if (flush == Z_SYNC_FLUSH && z.avail_out > 0) break;
    }
  }
  out.resize(used);
  streams<Deflater>().give(std::move(d));
  return true;
}

namespace {

enum class Pass { Done, Full };

// Every member of `in` through `z`, into `out` of a fixed `capacity`:
// Full when the output filled it (the stream holds at least that many
// bytes; nothing more is inflated).
base::Result<Pass> inflateInto(z_stream& z, std::string_view in, std::string& out,
                               size_t capacity) {
  if (inflateReset(&z) != Z_OK) return Error::failed("gzip: cannot reset decompressor");
  out.resize(capacity);
  size_t used = 0, fed = 0;
  feedInput(z, in, fed);
  z.avail_out = 0;
  for (;;) {
    if (z.avail_out == 0) {
      if (used == capacity) return Pass::Full;
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(std::min(capacity - used, kMaxStep));
    }
    if (z.avail_in == 0 && fed < in.size()) feedInput(z, in, fed);
    size_t before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    used += before - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && fed == in.size()) break;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Error::failed("gzip: cannot reset decompressor");
      continue;
    }
    if (used == capacity) return Pass::Full;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      return Error::failed("gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error::failed(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
    }
  }
  if (used == capacity) return Pass::Full;
  out.resize(used);
  return Pass::Done;
}

// The bytes every member of `in` inflates to, counted up to `limit` + 1
// through a small window that keeps nothing.
base::Result<size_t> countInflated(z_stream& z, std::string_view in, size_t limit) {
  thread_local std::array<char, 64 * 1024> window;
  if (inflateReset(&z) != Z_OK) return Error::failed("gzip: cannot reset decompressor");
  size_t total = 0, fed = 0;
  feedInput(z, in, fed);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(window.data());
    z.avail_out = static_cast<uInt>(window.size());
    if (z.avail_in == 0 && fed < in.size()) feedInput(z, in, fed);
    int rc = inflate(&z, Z_NO_FLUSH);
    total += window.size() - z.avail_out;
    if (total > limit) return total;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && fed == in.size()) return total;
      if (inflateReset(&z) != Z_OK) return Error::failed("gzip: cannot reset decompressor");
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      return Error::failed("gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error::failed(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
    }
  }
}

Error tooLarge(size_t maxSize) {
  return Error::overloaded(fmt::format("gzip: payload inflates to more than {} bytes", maxSize));
}

}  // namespace

Error gzipDecompress(std::string_view in, std::string& out, size_t maxSize) {
  if (in.empty()) return Error::failed("gzip: unexpected EOF");
  // Every stream accepted ends with a member's trailer, whose last field is
  // that member's inflated size modulo 2^32: above the cap, the stream is
  // too large (or lies, and would fail its check anyway), and is refused
  // before a byte is inflated. Input too short to inflate past the cap at
  // all is left to inflating, which names what is wrong with it.
  const size_t declared = in.size() >= kTrailerSize ? lastMemberSize(in) : 0;
  if (in.size() > maxSize / kMaxDeflateRatio && declared > maxSize) {
    return Error::overloaded(fmt::format(
        "gzip: payload inflates to more than {} bytes (its trailer says {})", maxSize, declared));
  }
  auto inf = streams<Inflater>().take([] { return std::make_unique<Inflater>(); });
  if (!inf->ok) return Error::failed("gzip: cannot start decompressor");
  // A stream of one member, as every sender of this protocol writes,
  // inflates to what its trailer says: the output is made that size at
  // once (no more than the input can inflate to, nor than the cap), plus
  // one byte that, filled, says the stream holds more. Then it has more
  // members, or its trailer lies: what it holds is counted through a small
  // window, and only a stream within the cap is inflated again, into the
  // size found. So a bomb whose trailer lies costs its inflating but never
  // the memory of its output.
  const size_t expected = std::min({declared, maxSize, in.size() * kMaxDeflateRatio});
  auto first = inflateInto(inf->z, in, out, expected + 1);
  if (!first) return first.error();
  if (*first == Pass::Full) {
    if (expected == maxSize) return tooLarge(maxSize);
    out = std::string();
    auto total = countInflated(inf->z, in, maxSize);
    if (!total) return total.error();
    if (*total > maxSize) return tooLarge(maxSize);
    auto again = inflateInto(inf->z, in, out, *total + 1);
    if (!again) return again.error();
    if (*again == Pass::Full) return Error::failed("gzip: payload inflates differently twice");
  }
  streams<Inflater>().give(std::move(inf));
  return {};
}

}  // namespace rpc::protocol
