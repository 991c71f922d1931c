/*
 * Takes CPU profiles of the process through gperftools and turns code addresses into function
 * names. A profile runs from start(), which claims the process-wide flag and lets the profiler
 * write to a temporary file, to finish(), which ends the sampling, reads the file back and deletes
 * it. An object dropped before finish() does the same clean-up in its destructor, without reading.
 * The symbol functions share no state with the profiles and rest on the program's symbol look-up.
 */
#include "servers/monitor/profiling.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/file_read.h"
#include "base/program_symbols.h"

namespace monitor {
namespace {

// True from a successful claim in start() until stop(), or until the profiler fails to start.
// gperftools has one profiler per process, so the flag belongs to the process and not to an
// object.
std::atomic<bool> gProfiling{false};
// Goes into the file name beside the process id, so that successive profiles of one process get
// different files.
std::atomic<unsigned> gProfileCount{0};

// A failed read gives an empty string, dropping whatever was read before the failure, so finish()
// never returns a truncated profile as if it were whole.
std::string readFile(const std::string& path) {
  std::string content;
  if (base::readFile(path, content)) content.clear();
  return content;
}

}  // namespace

base::Result<std::unique_ptr<CpuProfile>> CpuProfile::start() {
  bool expected = false;
  // Test and claim are one atomic step: of two requests arriving together, one gets the profiler
  // and the other the Overloaded error.
  if (!gProfiling.compare_exchange_strong(expected, true)) {
    return base::Error::overloaded(
        "a CPU profile is already being taken; try again when it is done");
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // The look-up fails, for instance, when the environment names a temporary directory that does
  // not exist.
  if (ec) dir = "/tmp";
  std::string path =
      (dir / fmt::format("nf-cpu-{}-{}.prof", ::getpid(), gProfileCount.fetch_add(1))).string();
  if (!ProfilerStart(path.c_str())) {
    // Gives the claim back; no object exists yet whose destructor would do it, and every later
    // start() would be refused as overloaded.
    gProfiling = false;
    return base::Error::failed("the CPU profiler could not start (cannot write " + path + ")");
  }
  // The constructor is private, which rules out std::make_unique. From here the object owns both
  // the claim and the file, with running_ already true.
  return std::unique_ptr<CpuProfile>(new CpuProfile(std::move(path)));
}

// After finish() both steps find nothing to do: stop() returns at once, and removing a missing
// file is no error.
CpuProfile::~CpuProfile() {
  stop();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The check on running_ makes a second call harmless; without it, a finished object's destructor
// could end a profile that another object has started since. The flag is cleared last, because a
// start() let in before ProfilerStop() would meet a profiler still running. running_ is a plain
// bool, so one object must not be stopped from two threads at once.
void CpuProfile::stop() {
  if (!running_) return;
  running_ = false;
  ProfilerStop();
  gProfiling = false;
}

// Sampling must end before the read, since ProfilerStop() writes out the data still held in
// memory. The file is gone afterwards, so a second call returns an empty string.
std::string CpuProfile::finish() {
  stop();
  std::string bytes = readFile(path_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  return bytes;
}

std::string symbolCountText() {
  // Addresses outside the program are looked up through the dynamic
  // linker, so there is always something to offer.
  return fmt::format("num_symbols: {}\n", std::max<size_t>(1, base::programFunctionCount()));
}

std::string symbolAt(uintptr_t address) {
  return base::functionNameAt(address);
}

// Works through the body one '+' at a time and skips pieces that are not hex numbers. For
// "0x10+zz+20\n" it looks up 0x10, passes over "zz", trims the line end and looks up 0x20.
std::string lookupSymbols(std::string_view body) {
  std::string out;
  size_t looked = 0;
  while (!body.empty() && looked < kMaxSymbolAddresses) {
    size_t plus = body.find('+');
    // Without a '+' left, plus is npos: substr then takes the whole rest, and the next line
    // empties body, which ends the loop.
    std::string_view item = body.substr(0, plus);
    body = plus == std::string_view::npos ? std::string_view{} : body.substr(plus + 1);
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r' || item.back() == ' ')) {
      item.remove_suffix(1);
    }
    std::string_view digits = item;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
    // The check on end rejects pieces that are hex only at the start, such as "12g"; ec also
    // catches numbers too large for an address.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    // Counted before the name is known, so addresses without a name use up the limit too, while
    // malformed pieces do not.
    ++looked;
    std::string name = symbolAt(address);
    // The address is printed afresh from its value, so "0X1F" in the request comes back as "0x1f".
    if (!name.empty()) out += fmt::format("{:#x}\t{}\n", address, name);
  }
  return out;
}

}  // namespace monitor
