#include "launcher/update.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <cstdio>

#include "launcher/base/format.h"
#include "launcher/base/http.h"
#include "launcher/base/jitter.h"
#include "launcher/base/sha256.h"
#include "launcher/base/utf8.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"

namespace zorv {

const Error errSha256Mismatch = Error::make("sha256 mismatch", ErrKind::Sha256Mismatch);

Duration downloadStallLimit = std::chrono::seconds(30);
std::int64_t downloadMinSpeed = 1024;
Duration downloadSpeedWindow = std::chrono::seconds(60);

bool sameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (toLowerRune(static_cast<unsigned char>(a[i])) != toLowerRune(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}


namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr auto kQuietReportEvery = std::chrono::seconds(1);
constexpr Duration kRetryWaits[] = {std::chrono::seconds(3), std::chrono::seconds(8)};

bool readInt64(std::string_view s, std::int64_t& out) {
  s = trimAsciiSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

void removeBoth(const std::filesystem::path& part, const std::filesystem::path& tag) {
  (void)removeFile(part);
  (void)removeFile(tag);
}

// A write beside the target failed. When the disk is at fault the words say how and
// name the folder; the cause stays wrapped, so retriable still sees its kind. Other
// errors (and none) pass unchanged.
Error localError(const Error& err, const std::filesystem::path& target) {
  if (!err) return err;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(target, ec).parent_path();
  if (ec) folder = target.parent_path();
  if (hasKind(err, ErrKind::DiskFull)) return errorf("download: the disk that holds %s is full: %w", folder, err);
  if (hasKind(err, ErrKind::NoPermission)) return errorf("download: no permission to write in %s: %w", folder, err);
  if (hasKind(err, ErrKind::ReadOnly)) return errorf("download: %s is on a read-only disk: %w", folder, err);
  return err;
}

// How much of two digests a message shows: 16 digits, or more where the two agree
// that far, so that the texts always differ.
std::size_t hashPrefixThatDiffers(std::string_view a, std::string_view b) {
  std::size_t same = 0;
  while (same < a.size() && same < b.size() &&
         toLowerRune(static_cast<unsigned char>(a[same])) == toLowerRune(static_cast<unsigned char>(b[same]))) {
    same++;
  }
  return std::max<std::size_t>(16, same + 4);
}

// What a partial file offers: the bytes already fed into hash, or 0 for a fresh start.
std::int64_t resumeOffset(const std::filesystem::path& target, const std::string& sha256, Sha256& hash) {
  if (keptPartBytes(target, sha256) == 0) return 0;
  std::int64_t count = 0;
  const Error err = readPieces(partPath(target), kHttpChunk, [&](std::string_view p) { hash.update(p); }, count);
  return err ? -1 : count;
}

// Hashes the partial file on a second thread that follows the writer, so that the
// receiving thread only writes, as a plain download would, and the digest is ready
// soon after the last byte arrived. The hasher reads back what was written, which
// the page cache still holds.
class FollowingHash {
 public:
  // hash already holds the file's first `from` bytes.
  FollowingHash(std::unique_ptr<Sha256> hash, std::int64_t from)
      : hash_(std::move(hash)), written_(from), hashed_(from) {}
  ~FollowingHash() { stop(); }
  FollowingHash(const FollowingHash&) = delete;
  FollowingHash& operator=(const FollowingHash&) = delete;

  Error start(const std::filesystem::path& file) {
    if (Error err = in_.open(file)) return err;
    thread_ = std::jthread([this](std::stop_token tok) { run(tok); });
    return Error();
  }

  // The file now holds upTo bytes. The hasher is woken only once a batch has
  // gathered, so the two threads do not trade a wake-up for every piece.
  void written(std::int64_t upTo) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      written_ = upTo;
      wake = idle_ && written_ - hashed_ >= kBatch;
    }
    if (wake) cv_.notify_all();
  }

  // Waits until every written byte is hashed; gives the digest, or the read error.
  Error finish(std::string& hex) {
    std::unique_lock lock(mu_);
    finishing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return hashed_ >= written_ || err_; });
    if (err_) return err_;
    lock.unlock();
    stop();
    hex = hash_->hex();
    return Error();
  }

  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run(const std::stop_token& tok) {
    std::string buf(kBatch, '\0');
    for (;;) {
      std::int64_t from, upTo;
      {
        std::unique_lock lock(mu_);
        idle_ = true;
        const bool go = cv_.wait(lock, tok, [this] {
          return written_ - hashed_ >= kBatch || (finishing_ && written_ > hashed_);
        });
        idle_ = false;
        if (!go) return;
        from = hashed_;
        upTo = written_;
      }
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(upTo - from, kBatch));
      std::size_t got = 0;
      Error err = in_.readAt(from, std::span<char>(buf.data(), want), got);
      if (!err && got == 0) err = Error::make("the partial file is shorter than what was written to it");
      if (!err) hash_->update(std::string_view(buf.data(), got));
      {
        std::lock_guard lock(mu_);
        if (err) err_ = err;
        else hashed_ += static_cast<std::int64_t>(got);
      }
      cv_.notify_all();
      if (err) return;
    }
  }

  std::unique_ptr<Sha256> hash_;  // touched by the thread until it ends, then by finish()
  InFile in_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  static constexpr std::int64_t kBatch = 1 << 20;
  // Guarded by mu_.
  std::int64_t written_, hashed_;
  bool idle_ = false;       // the hasher waits for work
  bool finishing_ = false;  // no more is coming: hash the rest, however little
  Error err_;
  std::jthread thread_;
};

// One transfer's decisions, made as the response arrives.
class Transfer final : public HttpReceiver {
 public:
  // size is the manifest's size of the file, 0 or less when unknown.
  Transfer(const std::string& url, const std::filesystem::path& target, const std::string& sha256,
           std::int64_t size, const ProgressFunc& progress, std::unique_ptr<Sha256> hash, std::int64_t offset)
      : url_(url), target_(target), sha_(sha256), size_(size), progress_(progress), hash_(std::move(hash)),
        offset_(offset), done_(offset) {}

  // Whether the body was appended to a partial file (a 206 at the resume offset).
  bool resumed() const { return resumed_; }

  bool onResponse(const HttpResponse& r) override {
    if (offset_ > 0 && r.status == 206) return resume(r);
    if (offset_ > 0 && r.status == 416) {
      rangeDone_ = true;
      return false;
    }
    if (r.status != 200) {
      // A host that is busy may say when to come back.
      const long long after = (r.status == 429 || r.status == 503)
                                  ? retryAfterSeconds(r.header("Retry-After"), std::chrono::system_clock::now())
                                  : -1;
      decided_ = httpStatusError(r.status, url_, "download", after);
      return false;
    }
    return restart(r);
  }

  bool onBody(std::string_view piece) override {
    // The manifest's size bounds the file; without it the host's own total does.
    const std::int64_t cap = size_ > 0 ? size_ : total_;
    if (cap >= 0 && done_ + static_cast<std::int64_t>(piece.size()) > cap) {
      // Whatever this host sends is not the file: none of it is worth keeping.
      (void)file_.close();
      follower_->stop();
      removeBoth(partPath(target_), partShaPath(target_));
      decided_ = Error::make(strf("download: the host sent more than %d bytes for %s", cap, url_), ErrKind::WrongSize);
      return false;
    }
    if (Error err = file_.write(piece)) {
      (void)file_.close();
      decided_ = localError(err, target_);
      return false;
    }
    done_ += static_cast<std::int64_t>(piece.size());
    follower_->written(done_);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ > kProgressEvery || done_ == total_) report(now);
    return true;
  }

  // Bytes that came in a burst just before the host went quiet are reported too, and
  // a quiet transfer is reported once a second, so that its speed is seen to fall.
  void onIdle() override {
    if (!follower_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ > (done_ == reported_ ? kQuietReportEvery : kProgressEvery)) report(now);
  }

  // After the exchange: the outcome of the try.
  Error finish(const Context& ctx, const HttpResult& res) {
    if (decided_) return decided_;
    if (rangeDone_) return verifyComplete();
    if (res.err && !res.responded) return res.err;
    if (res.err) {
      (void)file_.close();  // the partial file and its tag stay for the next try
      if (ctx.cancelled()) return errorf("download: stopped after %d bytes: %w", done_, ctx.err());
      return errorf("download: the transfer broke after %d bytes: %w", done_, res.err);
    }
    if (Error err = file_.close()) return localError(err, target_);
    // A host that gives no length ends the body by closing: one that closed early
    // sent a cut transfer, not a wrong file. The partial file stays for the next try.
    if (const std::int64_t whole = size_ > 0 ? size_ : total_; whole > 0 && done_ < whole) {
      return errorf("download: the transfer broke after %d bytes: %w", done_,
                    Error::make(strf("the host closed the connection after %d of %d bytes", done_, whole),
                                ErrKind::ShortStream));
    }
    if (progress_ && total_ > 0 && total_ == done_) progress_(done_, total_);
    std::string got;
    if (Error err = follower_->finish(got)) return err;
    if (sameHash(got, sha_)) return localError(finishPart(partPath(target_), partShaPath(target_), target_), target_);
    removeBoth(partPath(target_), partShaPath(target_));
    const std::size_t shown = hashPrefixThatDiffers(got, sha_);
    return errorf("download: %w for %s (got %s, manifest says %s)", errSha256Mismatch, url_, got.substr(0, shown),
                  sha_.substr(0, shown));
  }

 private:
  bool resume(const HttpResponse& r) {
    const ContentRange cr = parseContentRange(r.header("Content-Range"));
    if (!cr.ok || cr.start != offset_) {
      removeBoth(partPath(target_), partShaPath(target_));
      decided_ = httpStatusError(500, url_, "download: the host resumed from the wrong offset");
      return false;
    }
    total_ = cr.total;
    if (total_ == -1 && r.contentLength >= 0) total_ = offset_ + r.contentLength;
    if (refuseLength(total_)) return false;
    if (total_ == -1 && size_ > 0) total_ = size_;
    logf("download: resuming %s at %d of %d bytes", target_.filename(), offset_, total_);
    if (Error err = file_.open(partPath(target_), OutFile::Mode::AppendExisting)) {
      decided_ = localError(err, target_);
      return false;
    }
    resumed_ = true;
    return startBody();
  }

  bool restart(const HttpResponse& r) {
    // A captive portal answers a range request with its own short page: that is not
    // the file, and the partial file must survive it.
    if (refuseLength(r.contentLength)) return false;
    hash_ = std::make_unique<Sha256>();
    total_ = r.contentLength >= 0 ? r.contentLength : (size_ > 0 ? size_ : -1);
    offset_ = done_ = 0;
    if (Error err = file_.open(partPath(target_), OutFile::Mode::Truncate, 0666)) {
      decided_ = localError(err, target_);
      return false;
    }
    (void)writeFileAtomic(partShaPath(target_), sha_ + "\n", 0644);
    return startBody();
  }

  // A known full length that differs from the manifest's size: a transient error that
  // leaves the files alone. Gives whether it refused.
  bool refuseLength(std::int64_t announced) {
    if (size_ <= 0 || announced < 0 || announced == size_) return false;
    decided_ = Error::make(
        strf("download: the host announced %d bytes for %s, the manifest says %d", announced, url_, size_),
        ErrKind::WrongSize);
    return true;
  }

  // The partial file is open at done_: hand the hash to the follower and report where
  // the transfer starts, so that a resumed one shows its offset at once.
  bool startBody() {
    follower_ = std::make_unique<FollowingHash>(std::move(hash_), done_);
    if (Error err = follower_->start(partPath(target_))) {
      (void)file_.close();
      decided_ = err;
      return false;
    }
    report(std::chrono::steady_clock::now());
    return true;
  }

  void report(std::chrono::steady_clock::time_point now) {
    lastReport_ = now;
    reported_ = done_;
    if (progress_) progress_(done_, total_);
  }

  // A 416 to a resume: the partial file is the whole file when it verifies.
  Error verifyComplete() {
    if (sameHash(hash_->hex(), sha_)) return finishPart(partPath(target_), partShaPath(target_), target_);
    removeBoth(partPath(target_), partShaPath(target_));
    return httpStatusError(500, url_, "download: the partial file did not verify, starting over");
  }

  const std::string& url_;
  const std::filesystem::path& target_;
  const std::string& sha_;
  const std::int64_t size_;
  const ProgressFunc& progress_;
  std::unique_ptr<Sha256> hash_;  // the hash until the body starts; then the follower's
  std::unique_ptr<FollowingHash> follower_;
  std::int64_t offset_, done_, total_ = -1;
  std::int64_t reported_ = -1;  // done_ at the last report
  OutFile file_;
  Error decided_;
  bool rangeDone_ = false;
  bool resumed_ = false;
  std::chrono::steady_clock::time_point lastReport_;
};

// One transfer from offset (hash holding the partial file's first offset bytes).
// resumed tells whether the body was appended to the partial file.
Error transferOnce(const Context& ctx, const std::string& url, const std::filesystem::path& target,
                   const std::string& sha256, std::int64_t size, const ProgressFunc& progress,
                   std::unique_ptr<Sha256> hash, std::int64_t offset, bool& resumed) {
  // No limit on the whole exchange: a big first install on a slow line takes as long
  // as it takes, while it makes progress.
  HttpRequest req{url, {{"User-Agent", userAgent()}}, Duration::zero(), downloadStallLimit, false, downloadMinSpeed,
                  downloadSpeedWindow, true};
  if (offset > 0) req.headers.emplace_back("Range", strf("bytes=%d-", offset));
  Transfer transfer(url, target, sha256, size, progress, std::move(hash), offset);
  const HttpResult res = httpGet(ctx, req, transfer);
  const Error err = transfer.finish(ctx, res);
  resumed = transfer.resumed();
  return err;
}

}  // namespace

std::filesystem::path partPath(const std::filesystem::path& target) { return withSuffix(target, ".part"); }

std::filesystem::path partShaPath(const std::filesystem::path& target) { return withSuffix(target, ".part.sha256"); }

std::int64_t keptPartBytes(const std::filesystem::path& target, const std::string& sha256) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(partPath(target), ec);
  if (ec || size == 0) return 0;
  const FileText tag = readFile(partShaPath(target), 4096);
  if (tag.err || !sameHash(trimAsciiSpace(tag.bytes), sha256)) return 0;
  return static_cast<std::int64_t>(size);
}

Error download(const Context& ctx, const std::string& url, const std::filesystem::path& target,
               const std::string& sha256, std::int64_t size, const ProgressFunc& progress) {
  auto hash = std::make_unique<Sha256>();
  std::int64_t offset = resumeOffset(target, sha256, *hash);
  if (offset < 0) {  // the partial file could not be read through: start over
    hash = std::make_unique<Sha256>();
    offset = 0;
  }
  bool resumed = false;
  const Error err = transferOnce(ctx, url, target, sha256, size, progress, std::move(hash), offset, resumed);
  if (!resumed || !hasKind(err, ErrKind::Sha256Mismatch)) return err;
  // The partial file carried the right tag but wrong bytes (a bad disk, an earlier
  // host that sent something else). The mismatch removed it; the whole file from
  // byte 0 decides.
  logf("download: %s did not verify after resuming at %d bytes; starting over", target.filename(), offset);
  return transferOnce(ctx, url, target, sha256, size, progress, std::make_unique<Sha256>(), 0, resumed);
}

bool retriable(const Error& err) {
  if (hasKind(err, ErrKind::Sha256Mismatch)) return false;
  if (hasKind(err, ErrKind::Cancelled) || hasKind(err, ErrKind::Deadline)) return false;
  // A full disk, a refused or read-only folder, a redirect loop, a redirect to
  // another scheme, an answer that is not the file (another coding, not HTTP) and a
  // proxy that fails stay as they are however often the host is asked.
  for (const ErrKind local :
       {ErrKind::DiskFull, ErrKind::NoPermission, ErrKind::ReadOnly, ErrKind::Redirects, ErrKind::Scheme,
        ErrKind::BadAnswer, ErrKind::Proxy}) {
    if (hasKind(err, local)) return false;
  }
  // A host that answers "too many requests" is asked again, later.
  if (const Error status = findKind(err, ErrKind::HttpStatus)) {
    return status.httpCode() >= 500 || status.httpCode() == 429;
  }
  return true;
}

Duration retryWait(int failed, const Error& err) {
  // Spread, so that launchers cut off together do not all come back at one instant
  // (to the millisecond: whole seconds would put most of a 3 s wait's draws back on
  // the same second).
  const auto ms = [](Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); };
  const Error status = findKind(err, ErrKind::HttpStatus);
  if (!status || status.retryAfter() < 0) return ms(spreadWait(kRetryWaits[std::clamp(failed, 1, kDownloadTries - 1) - 1]));
  // What the host asked for is the least wait, spread only upwards; one past the cap
  // is the cap, spread only downwards, so that the cap holds and the fleet still
  // comes back over a span.
  const Duration asked = std::chrono::seconds(std::min<long long>(status.retryAfter(), 1'000'000));
  const Duration base = std::min<Duration>(asked, kRetryAfterCap);
  const Duration off = spreadWait(base) - base;
  const Duration spread = off < Duration::zero() ? -off : off;
  return ms(asked >= kRetryAfterCap ? base - spread : std::min<Duration>(base + spread, kRetryAfterCap));
}

Error downloadRetry(const Context& ctx, const std::string& url, const std::filesystem::path& target,
                    const std::string& sha256, std::int64_t size, const ProgressFunc& progress,
                    const RetryFunc& retry, const WaitFunc& wait) {
  const WaitFunc pause = wait ? wait : WaitFunc([&ctx](Duration d) { (void)ctx.sleep(d); });
  Error last;
  for (int attempt = 1; attempt <= kDownloadTries; attempt++) {
    if (ctx.cancelled()) return ctx.err();
    last = download(ctx, url, target, sha256, size, progress);
    if (!last) return Error();
    if (!retriable(last)) return last;
    if (attempt == kDownloadTries) break;
    const Duration d = retryWait(attempt, last);
    logf("download try %d of %d failed: %v; trying again in %s", attempt, kDownloadTries, last, d);
    if (retry) retry(attempt, d, last);
    pause(d);
  }
  return errorf("the download broke %d times (last: %s). Check the connection, then try again", kDownloadTries,
                describeNetErr(last));
}

ContentRange parseContentRange(std::string_view text) {
  ContentRange cr;
  text = trimAsciiSpace(text);
  if (!text.starts_with("bytes ")) return cr;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return cr;
  const std::string_view range = text.substr(0, slash), total = trimAsciiSpace(text.substr(slash + 1));
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return cr;
  std::int64_t start = 0;
  if (!readInt64(range.substr(0, dash), start)) return cr;
  cr.start = start;
  cr.ok = true;
  if (total != "*" && !readInt64(total, cr.total)) cr.total = -1;
  return cr;
}

Error finishPart(const std::filesystem::path& part, const std::filesystem::path& tag,
                 const std::filesystem::path& target) {
  (void)removeFile(tag);
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::rename(part, target, ec);
  if (ec) return osError("rename", part, ec.value());
  return Error();
}

}  // namespace zorv
