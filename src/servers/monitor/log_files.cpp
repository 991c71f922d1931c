/*
 * Maps a decoded request path to a reply: an error, a redirect, a directory listing or the name of
 * a file to send, whose contents are not loaded here. The path text is checked first, then
 * resolved on disk, and only the resolved path is compared with the resolved root. Redirects give
 * directories a trailing slash, which the relative links in a listing depend on.
 */
#include "servers/monitor/log_files.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/url_query.h"
#include "servers/monitor/http_text.h"

namespace monitor {
namespace {

namespace fs = std::filesystem;

// Missing targets, targets outside the root and special files all get this same reply, so the
// answer does not tell them apart.
LogReply notFound() {
  LogReply r;
  r.status = 404;
  r.body = "404 page not found\n";
  return r;
}

LogReply redirect(std::string location) {
  LogReply r;
  r.status = 301;
  r.location = std::move(location);
  return r;
}

bool isWithin(const fs::path& path, const fs::path& dir) {
  // Compares whole components, not characters: with dir /srv/log, /srv/log/a is within and
  // /srv/logs is not. Both paths must be canonical already.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

std::string lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Text unless the first bytes hold binary control characters.
std::string sniffContentType(const fs::path& file) {
  char head[512];
  std::ifstream in(file, std::ios::binary);
  in.read(head, sizeof head);
  // gcount() is the number of bytes really read, so a file shorter than the buffer is judged on
  // what it has, and an empty one counts as text.
  for (std::streamsize i = 0; i < in.gcount(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps UTF-8 text as text.
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string contentTypeOf(const fs::path& file) {
  // Only the last extension counts: app.log.gz is gzip, while app.log.1 has ".1" and is judged by
  // its contents.
  std::string ext = file.extension().string();
  if (ext == ".log" || ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".gz") return "application/gzip";
  return sniffContentType(file);
}

LogReply listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A separate error code, so that one entry whose type cannot be read, such as a dangling link,
    // is listed without a slash and does not end the loop.
    std::error_code typeEc;
    if (it->is_directory(typeEc)) name += '/';
    names.push_back(std::move(name));
  }
  // Covers a failure to open the directory as well as one part way through; a partial listing is
  // not sent.
  if (ec) {
    LogReply r;
    r.status = 500;
    r.body = "Error reading directory\n";
    return r;
  }
  std::sort(names.begin(), names.end());
  LogReply r;
  r.status = 200;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    bool isDir = name.back() == '/';
    std::string bare = isDir ? name.substr(0, name.size() - 1) : name;
    // The name is escaped without its slash, which is then added as a real separator.
    std::string href = base::url::escape(bare, base::url::Part::Path) + (isDir ? "/" : "");
    r.body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

}  // namespace

fs::path logDirectory(const std::string& logPath) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(logPath) / "", ec);
  if (ec) abs = fs::path(logPath) / "";
  // Works on the text alone, so the directory need not exist yet; links are resolved later, in
  // serveLogPath.
  fs::path clean = abs.lexically_normal();
  // Keep no trailing separator so that containment checks compare components.
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) {
    clean = clean.parent_path();
  }
  return clean;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  // Using <= lets the empty segment after a final slash be visited; the next start is then size +
  // 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

LogReply serveLogPath(const fs::path& dir, std::string_view rest) {
  if (hasDotSegment(rest) || rest.find('\0') != std::string_view::npos) {
    LogReply r;
    r.status = 400;
    r.body = "invalid URL path\n";
    return r;
  }
  std::error_code ec;
  // The root is resolved too: were it reached through a link, resolved targets would not begin
  // with it.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return notFound();
  std::string_view relative = rest;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Leading slashes had to go first, because appending an absolute path with / replaces the root
  // instead of extending it.
  fs::path target = fs::canonical(root / fs::path(relative), ec);
  if (ec || !isWithin(target, root)) return notFound();

  fs::file_status st = fs::status(target, ec);
  if (ec) return notFound();
  bool trailingSlash = !rest.empty() && rest.back() == '/';
  if (fs::is_directory(st)) {
    // The location is relative to the request: for "a/b" it is "b/", which a browser at /logs/a/b
    // resolves to /logs/a/b/.
    if (!rest.empty() && !trailingSlash)
      return redirect(base::url::escape(lastSegment(rest), base::url::Part::Path) + "/");
    return listing(target);
  }
  if (!fs::is_regular_file(st)) return notFound();
  if (trailingSlash)
    return redirect("../" + base::url::escape(lastSegment(rest), base::url::Part::Path));
  LogReply r;
  r.status = 200;
  r.contentType = contentTypeOf(target);
  r.filePath = target.string();
  return r;
}

}  // namespace monitor
