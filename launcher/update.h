// The resumable verified download: one address, one target path and the expected
// SHA-256 become a verified file at the target, or a clear error. A transfer that
// is cut off resumes from the partial file beside the target (T.part, tied to its
// build by the tag T.part.sha256); nothing else is written.
//
// A download runs on its caller's thread, and its callbacks are called there,
// between reads; they must return quickly. Two downloads never share a target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/base/error.h"

namespace zorv {

// The sentinel a failed verification wraps: "sha256 mismatch".
extern const Error errSha256Mismatch;

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;
using RetryFunc = std::function<void(int failedTry, Duration wait, const Error& err)>;
using WaitFunc = std::function<void(Duration)>;

inline constexpr int kDownloadTries = 3;

std::filesystem::path partPath(const std::filesystem::path& target);
std::filesystem::path partShaPath(const std::filesystem::path& target);

// One try. progress may be empty; it gets (done, total) at most every 200 ms and
// when done reaches the total (total is -1 when the host announced none).
Error download(const Context& ctx, const std::string& url, const std::filesystem::path& target,
               const std::string& sha256, const ProgressFunc& progress);

// Up to three tries with waits of 3 s and 8 s between them, through wait (default:
// a sleep that ends early when ctx is cancelled). retry is told of each failed try
// that will be tried again. After three failures: "the download broke 3 times
// (last: PHRASE). Check the connection, then try again".
Error downloadRetry(const Context& ctx, const std::string& url, const std::filesystem::path& target,
                    const std::string& sha256, const ProgressFunc& progress, const RetryFunc& retry,
                    const WaitFunc& wait);

// Whether another try can help: not for a digest mismatch, a cancellation or
// deadline, or a refused status below 500.
bool retriable(const Error& err);

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t total = -1;  // -1 when "*" or unreadable
  bool ok = false;
};
// Reads "bytes START-END/TOTAL"; a rejected text gives start 0, total -1.
ContentRange parseContentRange(std::string_view text);

// Removes the tag and any file at target (ignoring errors), then renames the
// partial file to target.
Error finishPart(const std::filesystem::path& part, const std::filesystem::path& tag,
                 const std::filesystem::path& target);

}  // namespace zorv
