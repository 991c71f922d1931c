/*
 * Drives the monitor's HTTP server end to end over real sockets and checks status, headers and
 * body. The fixture builds a temporary log tree with links leading out of it, starts a server on a
 * port the system picks, and shares one registry of counters with it; tests that need other
 * options replace server_ or run a server of their own. Simple requests go through request(), one
 * connection each, while tests of time-outs, limits and connection reuse hold their own socket,
 * some using closedByServer() to see it end. The tests at the end do without the fixture.
 */
#include "servers/monitor/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "metrics/limits.h"
#include "metrics/registry.h"
#include "servers/monitor/diagnostics.h"
#include "servers/monitor/log_files.h"
#include "servers/monitor/profiling.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The parts of an answer that the tests look at. A header the server did not send reads as an
// empty string.
struct Response {
  int status = 0;
  std::string contentType;
  std::string location;
  std::string body;
};

// One request per connection, sent raw so that the target reaches the server
// exactly as written. `hostHeader` and `auth` replace the Host header and
// set Authorization.
Response request(int port, const std::string& target, http::verb method = http::verb::get,
                 const std::string& body = "", const char* host = "127.0.0.1",
                 const std::string& hostHeader = "127.0.0.1", const std::string& auth = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(host), static_cast<unsigned short>(port)});
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, hostHeader);
  if (!auth.empty()) req.set(http::field::authorization, auth);
  req.keep_alive(false);
  // Only a POST carries `body`, with prepare_payload() deriving Content-Length from it; for other
  // methods the argument is ignored.
  if (method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The answer to a HEAD may announce a Content-Length with no body behind it. Without skip the
  // parser would go on waiting for those bytes.
  parser.skip(method == http::verb::head);
  // This overload throws on failure, as do the connect and write above, so a dropped connection
  // shows up as an exception in the test and not as a Response with status 0.
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res[http::field::location]), res.body()};
}

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the whole text is
  // in the file before the next step runs.
  std::ofstream(p) << text;
}

// <tmp>/secret.txt, <tmp>/outside/, <tmp>/log/notification/{20240123.log,
// <a&b>.log, archive/old.log, escape.log -> ../../secret.txt, escapedir ->
// ../../outside}.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "monitor-XXXXXX").string();
    // mkdtemp fills in the six X in place, which is why it needs a writable string, and creates a
    // fresh directory, so tests running side by side do not share files.
    root_ = ::mkdtemp(pattern.data());
    logDir_ = root_ / "log" / "notification";
    fs::create_directories(logDir_ / "archive");
    fs::create_directories(root_ / "outside");
    writeFile(root_ / "secret.txt", "TOP SECRET");
    writeFile(root_ / "outside" / "secret.txt", "TOP SECRET");
    writeFile(logDir_ / "20240123.log", "line one\nline two\n");
    writeFile(logDir_ / "<a&b>.log", "odd name\n");
    writeFile(logDir_ / "archive" / "old.log", "old\n");
    // Link targets are resolved from the directory holding the link, so ../../ from
    // log/notification is root_. Both targets exist, which means that a 404 for them cannot be put
    // down to a dangling link.
    fs::create_symlink("../../secret.txt", logDir_ / "escape.log");
    fs::create_symlink("../../outside", logDir_ / "escapedir");
    start(logDir_.string());
  }
  void TearDown() override {
    // The server goes first, so that it is not still serving the tree while the tree is deleted.
    server_.reset();
    fs::remove_all(root_);
  }
  // Replaces the fixture's server, destroying the old one before the new one starts. Port 0 lets
  // the system choose a free port, which port() then reports. The registry stays the same across
  // restarts, so counts carry over from one server to the next.
  void start(const std::string& logPath, monitor::FigureSource figures = {}) {
    server_.reset();
    base::Result<std::unique_ptr<monitor::Server>> r =
        monitor::Start({.host = "127.0.0.1",
                        .port = 0,
                        .logPath = logPath,
                        .figures = std::move(figures),
                        .registry = &registry_,
                        .serverFigures = counted_});
    ASSERT_TRUE(r.ok()) << r.error().text();
    server_ = std::move(*r);
  }
  Response get(const std::string& target) { return request(server_->port(), target); }

  fs::path root_, logDir_;
  // The job's figures, with the monitor's limits counted among them.
  metrics::Registry registry_;
  // Built from registry_, so it has to be declared after it. server_ comes last because it is
  // given a pointer to the registry, and members are destroyed in reverse order.
  rpc::ServerFigures counted_{registry_};
  std::unique_ptr<monitor::Server> server_;
};

TEST_F(MonitorTest, ListsLogDirectoryWithEscapedNames) {
  Response r = get("/logs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.contentType, HasSubstr("text/html"));
  EXPECT_THAT(r.body, HasSubstr("<a href=\"20240123.log\">20240123.log</a>"));
  EXPECT_THAT(r.body, HasSubstr("<a href=\"archive/\">archive/</a>"));
  // The same name is encoded differently in each place: percent-encoded in the link, where < is
  // %3C and & is %26, and as HTML entities in the visible text.
  EXPECT_THAT(r.body, HasSubstr("<a href=\"%3Ca%26b%3E.log\">&lt;a&amp;b&gt;.log</a>"));
  EXPECT_THAT(r.body, Not(HasSubstr("<a&b>")));

  Response sub = get("/logs/archive/");
  EXPECT_EQ(sub.status, 200);
  EXPECT_THAT(sub.body, HasSubstr("old.log"));
}

TEST_F(MonitorTest, ServesFilesIncludingEscapedNames) {
  Response r = get("/logs/20240123.log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "line one\nline two\n");
  EXPECT_THAT(r.contentType, HasSubstr("text/plain"));
  // This is the link the listing writes for the odd name, so following it has to lead back to the
  // file.
  EXPECT_EQ(get("/logs/%3Ca%26b%3E.log").body, "odd name\n");
  EXPECT_EQ(get("/logs/archive/old.log").body, "old\n");
}

TEST_F(MonitorTest, RedirectsToCanonicalDirectoryForm) {
  Response dir = get("/logs/archive");
  EXPECT_EQ(dir.status, 301);
  // A browser resolves this against /logs/archive and arrives at /logs/archive/. The slash matters
  // because the listing's own links are relative: without it, old.log would be looked up in
  // /logs/.
  EXPECT_EQ(dir.location, "archive/");
  Response logs = get("/logs");
  EXPECT_EQ(logs.status, 301);
  EXPECT_EQ(logs.location, "/logs/");
}

TEST_F(MonitorTest, NeverServesAnythingOutsideTheLogDirectory) {
  // The targets try plain and percent-encoded dot-dots, links that leave the tree, an absolute
  // path behind a double slash, a backslash and a NUL byte. /%6cogs/ decodes to /logs/ but must
  // fail too, although the file it names exists, so the prefix has to be matched as it was sent.
  const char* targets[] = {
      "/logs/../secret.txt",
      "/logs/%2e%2e/secret.txt",
      "/logs/%2E%2E%2Fsecret.txt",
      "/logs/archive/../../../secret.txt",
      "/logs/./../secret.txt",
      "/logs/escape.log",
      "/logs/escapedir/secret.txt",
      "/logs/escapedir/",
      "/logs//etc/passwd",
      "/logs/..%5csecret.txt",
      "/logs/%00secret.txt",
      "/logs/missing.log",
      "/%6cogs/20240123.log",
      "/secret.txt",
      "/",
  };
  for (const char* target : targets) {
    Response r = get(target);
    // Either code will do, since a malformed target and a missing file may be told apart; the
    // bodies are checked as well, so that a refusal does not carry the file's text.
    EXPECT_THAT(r.status, ::testing::AnyOf(400, 404)) << target;
    EXPECT_THAT(r.body, Not(HasSubstr("SECRET"))) << target;
    // /etc/passwd normally starts with "root:", so this would show up if //etc/passwd were taken
    // as an absolute path.
    EXPECT_THAT(r.body, Not(HasSubstr("root:"))) << target;
  }
}

TEST_F(MonitorTest, WithoutLogPathOnlyDiagnosticsAnswer) {
  // An empty logPath means no log pages at all, not the working directory.
  start("");
  EXPECT_EQ(get("/logs/").status, 404);
  EXPECT_EQ(get("/logs/20240123.log").status, 404);
  EXPECT_EQ(get("/debug/vars").status, 200);
}

TEST_F(MonitorTest, VarsAreJsonWithProcessAndServiceFigures) {
  start(logDir_.string(), [] {
    return std::vector<monitor::Figure>{{"calls.rate1", 2.5, ""}, {"connections.rate1", 3, ""}};
  });
  Response r = get("/debug/vars");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.contentType, HasSubstr("application/json"));
  nlohmann::json vars = nlohmann::json::parse(r.body);
  ASSERT_TRUE(vars["cmdline"].is_array());
  // Element 0 is this process's own program name, so the test binary has to keep monitor_test in
  // its name. The thread listing test relies on the same name.
  EXPECT_THAT(vars["cmdline"][0].get<std::string>(), HasSubstr("monitor_test"));
  const nlohmann::json& mem = vars["memstats"];
  for (const char* key : {"resident_bytes", "heap_inuse_bytes", "heap_total_bytes", "threads",
                          "open_files", "uptime_seconds"}) {
    // mem is const, and the const operator[] of nlohmann::json must not be used with a missing
    // key, so contains() has to come first.
    EXPECT_TRUE(mem.contains(key) && mem[key].is_number()) << key;
  }
  EXPECT_GT(mem["resident_bytes"].get<double>(), 0);
  EXPECT_GE(mem["threads"].get<int>(), 2);  // this one and the server's
  // 2.5 is exact in binary, so plain equality holds after the trip through text.
  EXPECT_EQ(vars["figures"]["calls.rate1"].get<double>(), 2.5);
  EXPECT_EQ(vars["figures"]["connections.rate1"].get<int>(), 3);
}

TEST_F(MonitorTest, MetricsFollowTheTextFormat) {
  start(logDir_.string(), [] {
    return std::vector<monitor::Figure>{{"calls.rate1", 2.5, "Calls per second\nover 1 min"}};
  });
  Response r = get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.contentType, HasSubstr("text/plain; version=0.0.4"));
  // Each line of the body has to match one of these two patterns in full: a HELP or TYPE comment,
  // or a sample made of a name, optional labels and a value.
  const std::regex comment(
      R"(# (HELP [a-zA-Z_:][a-zA-Z0-9_:]* [^\n]*|TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (gauge|counter|histogram)))");
  const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+))");
  std::map<std::string, double> samples;
  std::istringstream lines(r.body);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, comment)) continue;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    size_t used = 0;
    // Group 1 includes the labels, so series with the same name but different labels get separate
    // entries. stod stops at the first character it cannot read, and comparing `used` with the
    // length catches a value such as 1.5x.
    samples[m[1]] = std::stod(m[3], &used);
    EXPECT_EQ(used, m[3].length()) << line;
  }
  // operator[] gives 0 for a missing name, so these comparisons also fail when the series is
  // absent. For process_open_fds only its presence is asked.
  EXPECT_GT(samples["process_resident_memory_bytes"], 0);
  EXPECT_GE(samples["process_threads"], 2);
  EXPECT_TRUE(samples.count("process_open_fds"));
  // A dot is not allowed in a metric name, so calls.rate1 is published as calls_rate1. The newline
  // in its description comes out as a backslash and an n, which keeps HELP on one line.
  EXPECT_EQ(samples["calls_rate1"], 2.5);
  EXPECT_THAT(r.body, HasSubstr("# HELP calls_rate1 Calls per second\\nover 1 min\n"));
}

TEST_F(MonitorTest, ProfilingPagesListThreads) {
  Response index = get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("href=\"threads\""));
  Response threads = get("/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, HasSubstr("monitor_test"));
  EXPECT_EQ(get("/debug/pprof/heap").status, 200);
  EXPECT_EQ(get("/debug/pprof/nothing").status, 404);
}

// A function of this program for the symbol look-up to name.
[[gnu::noinline]] int functionToFind(int x) {
  return x * 3 + 1;
}

TEST_F(MonitorTest, SymbolLookUpNamesTheProgramsOwnFunctions) {
  Response count = get("/debug/pprof/symbol");
  EXPECT_EQ(count.status, 200);
  EXPECT_THAT(count.body, ::testing::MatchesRegex("num_symbols: [1-9][0-9]*\n"));

  // Two bytes past the start, so the look-up has to find the function that contains the address
  // and not just match a symbol's first byte.
  const auto address = reinterpret_cast<uintptr_t>(&functionToFind) + 2;
  std::ostringstream body;
  // Addresses are joined by + and may come with or without 0x. For an address of 0x401002 the body
  // is 0x401002+0x1+zz+401002, and both good entries are answered in the 0x form.
  body << std::hex << "0x" << address << "+0x1+zz+" << address;
  Response r = request(server_->port(), "/debug/pprof/symbol", http::verb::post, body.str());
  ASSERT_EQ(r.status, 200);
  std::ostringstream line;
  line << std::hex << "0x" << address << "\t";
  // Both mentions of the address are answered; "0x1" names nothing and
  // "zz" is no address, so neither gets a line.
  EXPECT_THAT(r.body,
              ::testing::MatchesRegex("(" + line.str() + "[^\n]*functionToFind\\(int\\)\n){2}"));
}

TEST_F(MonitorTest, SymbolLookUpAnswersABoundedNumberOfAddresses) {
  const auto address = reinterpret_cast<uintptr_t>(&functionToFind) + 2;
  std::ostringstream one;
  one << std::hex << "0x" << address;
  std::string body;
  // Sends ten addresses more than the bound. Each one answered makes one line, so the newline
  // count shows that the surplus is dropped while the request itself still succeeds.
  for (size_t i = 0; i < monitor::kMaxSymbolAddresses + 10; ++i) {
    if (i > 0) body += '+';
    body += one.str();
  }
  Response r = request(server_->port(), "/debug/pprof/symbol", http::verb::post, body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(size_t(std::count(r.body.begin(), r.body.end(), '\n')), monitor::kMaxSymbolAddresses);
}

TEST_F(MonitorTest, CpuProfileIsTakenOneAtATime) {
  // A duration that is not a number, or is zero, is refused and not replaced by a default.
  EXPECT_EQ(get("/debug/pprof/profile?seconds=abc").status, 400);
  EXPECT_EQ(get("/debug/pprof/profile?seconds=0").status, 400);
  // Nobody holds the profiler for more than a minute.
  EXPECT_EQ(get("/debug/pprof/profile?seconds=61").status, 400);

  // Two takers ask for profiles until one of them is refused because the
  // other's is running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Set by this thread and read by the other, hence atomic. The deadline ends both loops if no
  // refusal ever comes, and the ASSERT after the join then reports it.
  std::atomic<bool> refused{false};
  // Written only by the thread below and read here only after join(), so it needs no lock.
  Response otherProfile;
  std::thread other([&] {
    // A 503 received here just leads to another try. Only the main loop's refusal ends the race,
    // so the two may take several one-second rounds before that happens.
    while (!refused && std::chrono::steady_clock::now() < deadline) {
      Response r = get("/debug/pprof/profile?seconds=1");
      if (r.status == 200) otherProfile = r;
    }
  });
  Response refusal, profile;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    Response r = get("/debug/pprof/profile?seconds=1");
    if (r.status == 200) profile = r;
    if (r.status == 503) {
      refusal = r;
      refused = true;
    }
  }
  // The monitor answers other pages while a profile runs.
  EXPECT_EQ(get("/debug/vars").status, 200);
  other.join();
  ASSERT_TRUE(refused);
  EXPECT_THAT(refusal.body, HasSubstr("already"));
  // This thread may have been refused before it ever got a profile; the profile that stood in its
  // way is then the other thread's.
  if (profile.status != 200) profile = otherProfile;
  ASSERT_EQ(profile.status, 200);
  // The profile file's header: words 0, 3 (header size), 0 (version), the
  // sampling period in microseconds, 0.
  ASSERT_GE(profile.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // The words are in this machine's size and byte order. They are copied out because the string's
  // bytes need not be aligned for uintptr_t.
  std::memcpy(words, profile.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

TEST_F(MonitorTest, TraceSaysWhatIsOfferedInstead) {
  Response r = get("/debug/pprof/trace");
  EXPECT_EQ(r.status, 501);
  EXPECT_THAT(r.body, HasSubstr("/debug/pprof/profile?seconds=N"));
}

TEST_F(MonitorTest, StatusPageNeedsNothingFromOutside) {
  Response r = get("/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.contentType, HasSubstr("text/html"));
  // The page gets its figures by a path on the same server. Together with the checks below, which
  // rule out absolute addresses and src= attributes, this keeps it working where the browser can
  // reach nothing but the monitor.
  EXPECT_THAT(r.body, HasSubstr("fetch(\"/debug/vars\""));
  EXPECT_THAT(r.body, Not(HasSubstr("http://")));
  EXPECT_THAT(r.body, Not(HasSubstr("https://")));
  EXPECT_THAT(r.body, Not(HasSubstr("src=")));
}

TEST_F(MonitorTest, HeadAndOtherMethods) {
  Response head = request(server_->port(), "/logs/20240123.log", http::verb::head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(request(server_->port(), "/debug/vars", http::verb::post).status, 405);
}

TEST_F(MonitorTest, KeepsConnectionOpenForFollowingRequests) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
  // One buffer serves the whole connection, because a read may take in bytes beyond the current
  // answer and they belong to the next one.
  beast::flat_buffer buffer;
  for (const char* target : {"/logs/20240123.log", "/debug/vars", "/nothing"}) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so nothing has to be set for that.
    // These requests carry no Host header at all and are still served, unlike one whose Host is
    // present but empty, which gets 421.
    http::request<http::empty_body> req(http::verb::get, target, 11);
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), std::string(target) == "/nothing" ? 404u : 200u) << target;
  }
}

// True when the server closes `socket` without answering (the read ends in
// end of stream or a reset, within the socket's own ten seconds).
bool closedByServer(asio::ip::tcp::socket& socket) {
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  beast::error_code ec;
  size_t total = 0;
  while (!ec) total += socket.read_some(asio::buffer(buf), ec);
  // Any byte received makes the result false, so after an answer has been read this also shows
  // that nothing more followed it. A reset counts as a close because systems may send one when a
  // socket is closed with input still unread.
  return total == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

TEST_F(MonitorTest, SlowHeadsBodiesAndIdleConnectionsAreClosed) {
  // Runs beside the fixture's server and counts into the same registry, with time-outs short
  // enough for a test to wait for.
  monitor::Options options{.host = "127.0.0.1", .port = 0, .logPath = logDir_.string()};
  options.registry = &registry_;
  options.serverFigures = counted_;
  options.limits.headTimeout = std::chrono::milliseconds(300);
  options.limits.bodyTimeout = std::chrono::milliseconds(300);
  options.limits.idleTimeout = std::chrono::milliseconds(300);
  base::Result<std::unique_ptr<monitor::Server>> r = monitor::Start(options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const int port = (*r)->port();
  // Each case runs into a different time-out: sending nothing hits the idle one, a head without
  // its closing blank line the head one, and 2 of 100 announced body bytes the body one.
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a head", "GET /debug/vars HTTP/1.1\r\nHost: x\r\n"},
      {"half a body",
       "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(socket, asio::buffer(std::string(c.sent)));
    EXPECT_TRUE(closedByServer(socket));
  }
  // The server still takes new connections after dropping three.
  EXPECT_EQ(request(port, "/debug/pprof/cmdline").status, 200);
  // Each time-out is counted, just after its connection closed.
  for (int i = 0; i < 10000; ++i) {
    // The body case ran last, so its count is the one to wait for. The loop gives up after 10000
    // rounds of at least a millisecond, and the checks below then fail instead of the test
    // hanging.
    if (counted_.limitHits(metrics::Site::Monitor, metrics::Limit::BodyTimeout) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string figures = request(port, "/metrics").body;
  for (const char* limit : {"idle_timeout", "head_timeout", "body_timeout"}) {
    EXPECT_THAT(figures,
                HasSubstr(std::string("notification_limit_hits_total{door=\"monitor\",limit=\"") +
                          limit + "\"}"));
  }
}

// Requests the monitor will not read get the HTTP answer that says why, then
// the connection ends; a head longer than the doors take but within the
// monitor's own bound (browsers send long cookie lines) is served.
TEST_F(MonitorTest, OversizedOrMalformedRequestsAreAnsweredThenClosed) {
  // One such line is 12300 bytes long. A head with one is served and a head with two, over 24600
  // bytes, is refused, so the monitor's bound has to stay between these sizes.
  const std::string cookie = "Cookie: c=" + std::string(12 * 1024, 'x') + "\r\n";
  // The body case announces 1 MiB and sends none of it, so the 413 has to be decided from
  // Content-Length alone. The last case lacks the colon after Host, which makes the head
  // malformed.
  struct Case {
    const char* name;
    std::string sent;
    int status;
    bool closes;
  } cases[] = {
      {"long head within the bound",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n", 200, false},
      {"head over the bound",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + cookie + "\r\n", 431, true},
      {"body over the bound",
       "POST /debug/pprof/symbol HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n",
       413, true},
      {"not HTTP", "GET /healthz HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, true},
  };
  // Only the oversized body adds to this count; the oversized head in the same run must leave it
  // alone, hence a difference of exactly 1.
  const uint64_t refusedBodies =
      counted_.limitHits(metrics::Site::Monitor, metrics::Limit::MaxFrameBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
    asio::write(socket, asio::buffer(c.sent));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(socket, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), unsigned(c.status));
    // The answer has to announce the close in its own headers, before the socket actually ends.
    EXPECT_EQ(res.keep_alive(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(closedByServer(socket));
    }
  }
  EXPECT_EQ(
      counted_.limitHits(metrics::Site::Monitor, metrics::Limit::MaxFrameBytes) - refusedBodies,
      1u);
}

TEST_F(MonitorTest, HandlerThatThrowsEndsItsConnectionOnly) {
  // The figure source is called while /metrics is being answered, so the exception comes up inside
  // a request. The client then sees the connection close without a single byte of answer.
  start(logDir_.string(), []() -> std::vector<monitor::Figure> { throw std::bad_alloc(); });
  const uint64_t before = counted_.handlerFailures(metrics::Site::Monitor);
  // The second round shows that the server outlived the first failure and fails the same way
  // again.
  for (int i = 0; i < 2; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
    asio::write(socket,
                asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    EXPECT_TRUE(closedByServer(socket));
  }
  // Counted once the failure has unwound, just after the connection closed.
  for (int i = 0; i < 10000 && counted_.handlerFailures(metrics::Site::Monitor) < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(counted_.handlerFailures(metrics::Site::Monitor) - before, 2u);
  Response cmdline = get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
}

// Every path of a monitor with a token, asked without it, with a wrong one
// and with it: only the health check and the status page's shell answer
// without it.
TEST_F(MonitorTest, WithATokenEveryPathButHealthAndStatusShellWantsIt) {
  // start() has no parameter for access rules, so the fixture's server is swapped by hand; get()
  // and TearDown() then work on the new one.
  server_.reset();
  base::Result<std::unique_ptr<monitor::Server>> r =
      monitor::Start({.host = "127.0.0.1",
                      .port = 0,
                      .logPath = logDir_.string(),
                      .access = {.token = "s3cret-token"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  server_ = std::move(*r);
  const int port = server_->port();
  struct Case {
    const char* path;
    bool open;  // answered without the token
  };
  const Case cases[] = {
      {"/healthz", true},
      {"/status", true},
      {"/debug/vars", false},
      {"/metrics", false},
      {"/logs/", false},
      {"/logs/20240123.log", false},
      {"/debug/pprof/", false},
      {"/debug/pprof/threads", false},
      {"/debug/pprof/symbol", false},
      {"/debug/pprof/cmdline", false},
      {"/debug/pprof/heap", false},
      {"/nothing-here", false},
  };
  for (const Case& c : cases) {
    const Response none = request(port, c.path);
    // As long as the real token and different only in its last character, so comparing lengths or
    // a prefix would not be enough to refuse it.
    const Response wrong =
        request(port, c.path, http::verb::get, "", "127.0.0.1", "127.0.0.1", "Bearer s3cret-tokeX");
    // The right token without the Bearer scheme in front must be refused as well.
    const Response bare =
        request(port, c.path, http::verb::get, "", "127.0.0.1", "127.0.0.1", "s3cret-token");
    const Response right =
        request(port, c.path, http::verb::get, "", "127.0.0.1", "127.0.0.1", "Bearer s3cret-token");
    // With the token a path answers as it usually does, whatever that is, so /nothing-here need
    // not succeed; only 401 is ruled out.
    EXPECT_NE(right.status, 401) << c.path;
    if (c.open) {
      EXPECT_EQ(none.status, 200) << c.path;
      continue;
    }
    // /nothing-here gives 401 like the real pages, so a caller without the token cannot find out
    // from the status which paths exist.
    for (const Response* refused : {&none, &wrong, &bare}) {
      EXPECT_EQ(refused->status, 401) << c.path;
      EXPECT_THAT(refused->body, Not(HasSubstr("line one"))) << c.path;
    }
  }
  // The status shell holds no figure; its script reads them with the token
  // it takes from the address's fragment.
  const Response shell = request(port, "/status");
  EXPECT_THAT(shell.body, HasSubstr("#token="));
  EXPECT_THAT(shell.body, HasSubstr("Authorization"));
  // The scheme name is matched without regard to case, so "bearer" works as well as "Bearer".
  EXPECT_EQ(request(port, "/logs/20240123.log", http::verb::get, "", "127.0.0.1", "127.0.0.1",
                    "bearer s3cret-token")
                .body,
            "line one\nline two\n");
}

// A page that rebinds its own name to the monitor's address sends that name
// as Host: refused. The monitor's own names and addresses are served.
TEST_F(MonitorTest, AnswersOnlyToItsOwnHostNames) {
  server_.reset();
  base::Result<std::unique_ptr<monitor::Server>> r = monitor::Start(
      {.host = "127.0.0.1", .port = 0, .logPath = "", .access = {.hosts = {"Monitor.Example"}}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  server_ = std::move(*r);
  const int port = server_->port();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 200},
      {"127.0.0.1", 200},
      {"localhost:" + p, 200},
      {"LOCALHOST.", 200},
      {"[::1]:" + p, 200},
      {"monitor.example:" + p, 200},
      {monitor::machineName(), monitor::machineName().empty() ? 421 : 200},
      {"attacker.example:" + p, 421},
      {"127.0.0.1.attacker.example", 421},
      {"198.51.100.99:" + p, 421},  // an address that is not this monitor's
      {"", 421},
  };
  for (const Case& c : cases) {
    // /healthz needs no token where one is set, but the Host check applies to it like any other
    // page.
    for (const char* path : {"/healthz", "/debug/vars"}) {
      EXPECT_EQ(request(port, path, http::verb::get, "", "127.0.0.1", c.host).status, c.status)
          << c.host << " " << path;
    }
  }
}

TEST_F(MonitorTest, ProfilingOffTakesThePprofPathsAway) {
  server_.reset();
  base::Result<std::unique_ptr<monitor::Server>> r =
      monitor::Start({.host = "127.0.0.1", .port = 0, .logPath = "", .profiling = false});
  ASSERT_TRUE(r.ok()) << r.error().text();
  server_ = std::move(*r);
  for (const char* path : {"/debug/pprof/", "/debug/pprof/profile?seconds=1", "/debug/pprof/symbol",
                           "/debug/pprof/threads", "/debug/pprof/cmdline"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  // The GETs above are pinned to 404; for a POST the exact refusal is left open, as long as the
  // look-up is not carried out.
  EXPECT_NE(request(server_->port(), "/debug/pprof/symbol", http::verb::post, "0x1").status, 200);
  EXPECT_EQ(get("/debug/vars").status, 200);
}

TEST(LogDirectory, IsTheNamedDirectoryMadeAbsoluteAndClean) {
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string logPath;
    fs::path want;
  };
  const Case cases[] = {
      {"log/notification", cwd / "log" / "notification"},
      {"log/notification/", cwd / "log" / "notification"},
      {"./log//x/../notification", cwd / "log" / "notification"},
      {"/var/log/app", "/var/log/app"},
      {"/", "/"},
  };
  // Relative paths are taken from the working directory. "./log//x/../notification" loses the dot,
  // the double slash and the x/.. pair. Path equality tells "a/b" from "a/b/", so the second case
  // also proves that the trailing slash is removed.
  for (const Case& c : cases) EXPECT_EQ(monitor::logDirectory(c.logPath), c.want) << c.logPath;
}

TEST(MonitorStart, EveryInterfaceMeansIPv4AndIPv6) {
  base::Result<std::unique_ptr<monitor::Server>> r =
      monitor::Start({.host = "0.0.0.0", .port = 0, .logPath = ""});
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const char* host : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(request((*r)->port(), "/debug/vars", http::verb::get, "", host).status, 200) << host;
  }
}

TEST(MonitorStart, TakenPortIsReportedAndStopReleasesIt) {
  base::Result<std::unique_ptr<monitor::Server>> first =
      monitor::Start({.host = "127.0.0.1", .port = 0, .logPath = ""});
  ASSERT_TRUE(first.ok());
  int port = (*first)->port();
  // The first server still holds the port here. Start has to hand back an error that names the
  // port, and must not quietly move to another one.
  base::Result<std::unique_ptr<monitor::Server>> second =
      monitor::Start({.host = "127.0.0.1", .port = port, .logPath = ""});
  EXPECT_FALSE(second.ok());
  EXPECT_THAT(second.error().text(), HasSubstr(std::to_string(port)));

  (*first)->stop();
  // `first` still exists as an object at this point, so it is stop() that must release the port,
  // not the destructor.
  base::Result<std::unique_ptr<monitor::Server>> again =
      monitor::Start({.host = "127.0.0.1", .port = port, .logPath = ""});
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
