#include "rpc/protocol/gzip.h"

#include <zlib.h>

#include <limits>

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

Error gzipDecompress(std::string_view in, std::string& out, size_t maxSize) {
  if (in.empty()) return Error::failed("gzip: unexpected EOF");
  // Every stream accepted ends with a member's trailer, whose last field is
  // that member's inflated size modulo 2^32: above the cap, the stream is
  // too large (or lies, and would fail its check anyway), and is refused
  // before a byte is inflated. Input too short to inflate past the cap at
  // all is left to inflating, which names what is wrong with it.
  if (in.size() > maxSize / kMaxDeflateRatio && in.size() >= kTrailerSize &&
      lastMemberSize(in) > maxSize) {
    return Error::overloaded(
        fmt::format("gzip: payload inflates to more than {} bytes (its trailer says {})", maxSize,
                    lastMemberSize(in)));
  }
  auto inf = streams<Inflater>().take([] { return std::make_unique<Inflater>(); });
  if (!inf->ok) return Error::failed("gzip: cannot start decompressor");
  z_stream& z = inf->z;
  out.clear();
  size_t used = 0, fed = 0;
  if (inflateReset(&z) != Z_OK) return Error::failed("gzip: cannot reset decompressor");
  // The output never grows past one byte over the cap: that byte filled
  // means the payload is too large, and nothing more gets inflated.
  const size_t room = maxSize < std::numeric_limits<size_t>::max() ? maxSize + 1 : maxSize;
  feedInput(z, in, fed);
  growOutput(z, out, 0, std::min(std::max<size_t>(in.size() * 4, 256), room));
  for (;;) {
    if (z.avail_in == 0 && fed < in.size()) feedInput(z, in, fed);
    if (z.avail_out == 0) growOutput(z, out, used, std::min(out.size(), room - used));
    size_t before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    used += before - z.avail_out;
    if (used > maxSize) {
      return Error::overloaded(
          fmt::format("gzip: payload inflates to more than {} bytes", maxSize));
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && fed == in.size()) break;
      // Another member follows.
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
  out.resize(used);
  streams<Inflater>().give(std::move(inf));
  return {};
}

}  // namespace rpc::protocol
