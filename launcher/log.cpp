#include "launcher/log.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "launcher/base/utf8.h"
#include "launcher/os/appendfile.h"
#include "launcher/os/localtime.h"
#include "launcher/version.h"

namespace zorv {

namespace {

// The open log. mu guards the file and keeps a trim from running between a write
// and the size check after it; each line is still one write to a file opened for
// appending, which keeps lines whole across processes as well. The log is best
// effort: a short or failed write is ignored.
std::mutex mu;
// Guarded by mu; closed when no log is open. Never destroyed, so that a thread that
// logs while the process exits finds it as it was.
AppendFile& logFile = *new AppendFile;

// Keeps the newest part of a log that grew too long: the lines that start in
// its last kLogKeep bytes. Lines another process appends during the trim may be lost.
void trimFile(AppendFile& file, std::int64_t size) {
  std::string tail = file.readAt(size - kLogKeep, static_cast<std::size_t>(kLogKeep));
  if (tail.empty()) return;
  const std::size_t lineStart = tail.find('\n');
  tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
  if (!file.truncate()) return;
  const std::size_t kept = tail.size();
  tail += localStamp(std::chrono::system_clock::now());
  tail += strf(" log trimmed: the older lines went, %d bytes kept\n", kept);
  file.append(tail);
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where an address written into a message ends: at white space, a quote, an angle
// bracket or a control character.
bool endsAddress(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == 0x7f;
}

// One address with its user-info and its query's values hidden.
std::string hideInAddress(std::string_view url) {
  const std::size_t afterScheme = url.find("://") + 3;
  std::string out(url.substr(0, afterScheme));
  std::string_view rest = url.substr(afterScheme);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "***";
    out += authority.substr(at);
  } else {
    out += authority;
  }
  rest.remove_prefix(authorityEnd);
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos || rest.find('#') < q) return out + std::string(rest);
  out += rest.substr(0, q + 1);
  rest.remove_prefix(q + 1);
  const std::size_t hash = std::min(rest.find('#'), rest.size());
  const std::string_view query = rest.substr(0, hash);
  for (std::size_t pos = 0;;) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string_view param = query.substr(pos, amp - pos);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      if (!param.empty()) out += "***";  // a bare value, such as a token on its own
    } else {
      out += param.substr(0, eq + 1);
      if (eq + 1 < param.size()) out += "***";
    }
    if (amp == query.size()) break;
    out += '&';
    pos = amp + 1;
  }
  return out + std::string(rest.substr(hash));
}

}  // namespace

std::string hideAddressSecrets(std::string_view text) {
  std::string out;
  std::size_t from = 0, search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > from && isSchemeChar(text[start - 1])) start--;
    std::size_t end = sep + 3;
    search = end;
    if (start == sep) continue;  // no scheme before it
    while (end < text.size() && !endsAddress(text[end])) end++;
    // Punctuation that ends a sentence or a list item is not part of the address.
    while (end > sep + 3 && std::string_view(",.;:)]").find(text[end - 1]) != std::string_view::npos) end--;
    out += text.substr(from, start - from);
    out += hideInAddress(text.substr(start, end - start));
    from = search = end;
  }
  out += text.substr(from);
  return out;
}

namespace {

void trimLocked(std::int64_t size) { trimFile(logFile, size); }

}  // namespace

std::string localStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = localTime(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Error openLog(const std::filesystem::path& root, const std::vector<std::string>& args) {
  const std::filesystem::path path = root / "launcher.log";
  AppendFile file;
  if (Error err = file.open(path)) return err;
  // The newest part stays: the end of the last run (a crash record, say) is what a
  // problem report needs. When the trim fails the log goes on in the large file; the
  // trim of a running launcher shortens it once it grows further.
  if (const std::int64_t size = file.size(); size > kLogLimit) trimFile(file, size);
  {
    std::lock_guard lock(mu);
    logFile = std::move(file);
  }
  logf("launcher %s (build %s) starting: %v", launcherVersion, buildStamp, args);
  return Error();
}

void closeLog() {
  std::lock_guard lock(mu);
  logFile.close();
}

void logLine(std::string_view message) {
  std::string line = localStamp(std::chrono::system_clock::now());
  line += ' ';
  line += safeText(hideAddressSecrets(message), kLogLineMax);
  line += '\n';
  std::lock_guard lock(mu);
  if (!logFile.isOpen()) return;
  logFile.append(line);
  if (const std::int64_t size = logFile.size(); size > kLogLimit + kLogSlack) trimLocked(size);
}

}  // namespace zorv
