// A fleet of window launchers in one process, for bench/fleet.sh: each launcher's
// re-check watch, focus re-checks, pre-load start and download retries run on the
// launcher's own timing rules (kWatchInterval, kRecheckThrottle, kReleaseSpread,
// retryWait, kDownloadTries) and the real spread (base/jitter.h), in simulated time
// compressed onto real time; every request goes to the host with the launcher's own
// functions (fetchTrustedManifest, fetchNews, download).
//
// Usage: fleet_bench OPTIONS, of which
//   --manifest URL      the channel's latest.json (required)
//   --key PEM           the private key the host signs with; its public key is trusted
//   --root DIR          the launchers' channel folders go in DIR/NNNNN (required)
//   --launchers N       10000 unless told
//   --seconds S         the simulated run, from time 0
//   --compress X        simulated seconds per real second (10)
//   --workers W         threads that send the requests (32)
//   --plain             no conditional fetches: every launcher's folder is empty
//   --no-jitter         the fixed timings of launchers before the spread
//   --focus-every S     the mean simulated time between window focus events (1800)
//   --switch LINK=DIR   at time 0, LINK (nginx's root) is made to point at DIR
//   --downloading F     the share of launchers in the middle of a pre-load download at 0
//   --outage FLAG=A+D   FLAG exists (nginx answers 503) from A for D simulated seconds
// Before time 0 every launcher has fetched the manifest once (its folder holds what a
// launcher that has been running keeps); what that costs is not part of the run.
// Prints one line of key=value figures; progress goes to standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/jitter.h"
#include "launcher/base/signature.h"
#include "launcher/flow.h"
#include "launcher/manifest.h"
#include "launcher/news.h"
#include "launcher/update.h"

namespace fs = std::filesystem;
using zorv::Duration;

namespace {

struct Config {
  std::string manifest, key, root, switchLink, switchTarget, outageFlag;
  int launchers = 10000, workers = 32;
  double seconds = 360, compress = 10, focusEvery = 1800, downloading = 0, outageAt = -1, outageFor = 0;
  bool plain = false, jitter = true;
};

enum class Kind { Timer, Focus, Preload, Retry, Cut };

struct Event {
  double at;  // simulated seconds
  int who;
  Kind kind;
  std::uint64_t gen = 0;  // the pre-load run the event belongs to
  int attempt = 0;
  bool operator>(const Event& o) const { return at > o.at; }
};

// What one launcher knows, as its State would: the last manifest it took, the build
// installed, and how its pre-load stands. Guarded by mu, which stands for the flow
// lock: a launcher's re-check and its pre-load never overlap.
struct Launcher {
  std::mutex mu;
  fs::path dir;
  double lastCheck = -1e9;
  bool known = false;
  std::string build, next, zip, sha;
  std::string installedBuild;
  std::int64_t size = 0;
  bool staged = false;   // the pre-load is done (or none is wanted)
  bool running = false;  // a pre-load runs: downloading, or waiting to try again
  bool flowing = false;  // its download's transfer is under way
  std::uint64_t gen = 0;
};

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class Fleet {
 public:
  explicit Fleet(const Config& c) : c_(c), ls_(c.launchers) {}

  void run();

 private:
  double simNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * c_.compress;
  }
  void push(const Event& e) {
    {
      std::lock_guard lock(qmu_);
      q_.push(e);
    }
    qcv_.notify_one();
  }
  fs::path dirOf(int who) const { return c_.plain ? fs::path() : ls_[who].dir; }
  void handle(const Event& e);
  void recheck(int who, Launcher& l);
  void tryDownload(int who, Launcher& l, int attempt, double due);
  void take(Launcher& l, const zorv::Manifest& m);

  const Config& c_;
  std::vector<Launcher> ls_;
  std::vector<std::string> keys_;
  std::chrono::steady_clock::time_point start_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> q_;

  std::mutex wmu_;
  std::condition_variable wcv_;
  std::deque<std::pair<Event, double>> work_;  // due events and when they were due
  bool done_ = false;

  std::atomic<std::int64_t> checks_{0}, failedChecks_{0}, news_{0}, gets_{0}, failedGets_{0}, busy_{0};
  std::mutex latemu_;
  double lateMax_ = 0, lateSum_ = 0;
  std::int64_t lateCount_ = 0;
  // The download tries by the simulated second they were due in: the load as the
  // launchers asked for it, which a host (or this machine) may spread by its lag.
  std::map<std::int64_t, std::int64_t> tries_;
};

void Fleet::take(Launcher& l, const zorv::Manifest& m) {
  l.known = true;
  l.build = m.Build;
  l.next = m.Next.Build;
  l.zip = m.Next.Zip;
  l.sha = m.Next.Sha256;
  l.size = m.Next.Size;
}

// State::check: the manifest (and its .sig), the news feed when the build changed,
// then the pre-load again when one is wanted, after the spread for a next build seen
// for the first time. A pre-load under way gives way to a focus re-check and starts
// over; the timer's leaves it be (handle).
void Fleet::recheck(int who, Launcher& l) {
  const bool preempted = l.running;
  if (preempted) {
    l.gen++;
    l.running = l.flowing = false;
  }
  l.lastCheck = simNow();
  const zorv::ManifestResult r = zorv::fetchTrustedManifest(zorv::Context::background(), c_.manifest, "live", keys_,
                                                            dirOf(who), std::chrono::system_clock::now());
  checks_++;
  Duration delay{0};
  if (r.err) {
    failedChecks_++;
  } else {
    const zorv::Manifest& m = r.manifest;
    if (!m.Next.Build.empty() && m.Next.Build != l.next) delay = zorv::randomDelay(zorv::kReleaseSpread);
    if (!l.known || m.Build != l.build) {
      (void)zorv::fetchNews(zorv::newsURL(c_.manifest), dirOf(who), zorv::Context::background(), keys_);
      news_++;
    }
    if (m.Next.Build != l.next) l.staged = false;
    take(l, m);
  }
  // preloadWanted: a next build named, not staged, and the installed build current
  // (a launcher whose build is outdated waits for the player's update instead).
  if (l.known && !l.next.empty() && !l.staged && l.build == l.installedBuild) {
    l.running = true;
    push({simNow() + seconds(delay), who, Kind::Preload, l.gen, 1});
  }
}

// One try of the pre-load's download: its first request is what the host sees. A
// transfer that starts is taken to go on (a build is gigabytes) until a re-check
// interrupts it or the host goes away; the small file served stands for its start.
void Fleet::tryDownload(int who, Launcher& l, int attempt, double due) {
  {
    std::lock_guard lock(latemu_);
    tries_[static_cast<std::int64_t>(due)]++;
  }
  const fs::path target = ls_[who].dir / "next.zip";
  const zorv::Error err = zorv::download(zorv::Context::background(), l.zip, target, l.sha, l.size, nullptr);
  gets_++;
  std::error_code ec;
  fs::remove(target, ec);
  if (!err) {
    l.flowing = true;
    return;
  }
  failedGets_++;
  if (attempt < zorv::kDownloadTries && zorv::retriable(err)) {
    push({simNow() + seconds(zorv::retryWait(attempt, err)), who, Kind::Retry, l.gen, attempt + 1});
  } else {
    l.running = false;  // Preload::Failed: the next re-check starts it again
  }
}

void Fleet::handle(const Event& e) {
  Launcher& l = ls_[e.who];
  std::lock_guard lock(l.mu);
  switch (e.kind) {
    case Kind::Timer:
      // The watch's re-check does not run while a pre-load holds the flow.
      if (!l.running) recheck(e.who, l);
      // The next span starts when the check has ended, spread anew.
      push({simNow() + seconds(zorv::spreadWait(zorv::kWatchInterval)), e.who, Kind::Timer});
      break;
    case Kind::Focus: {
      if (simNow() - l.lastCheck >= seconds(zorv::kRecheckThrottle)) recheck(e.who, l);
      thread_local std::mt19937_64 rng(std::random_device{}());
      push({simNow() + std::exponential_distribution<double>(1.0 / c_.focusEvery)(rng), e.who, Kind::Focus});
      break;
    }
    case Kind::Preload:
    case Kind::Retry:
      if (e.gen == l.gen && l.running) tryDownload(e.who, l, e.attempt, e.at);
      break;
    case Kind::Cut:
      // The host went away mid-transfer: the first try failed there and then.
      if (l.flowing) {
        l.flowing = false;
        const zorv::Error cut = zorv::Error::make("the connection dropped", zorv::ErrKind::ShortStream);
        push({simNow() + seconds(zorv::retryWait(1, cut)), e.who, Kind::Retry, l.gen, 2});
      }
      break;
  }
}

void Fleet::run() {
  if (!c_.key.empty()) {
    std::ifstream in(c_.key);
    std::stringstream pem;
    pem << in.rdbuf();
    const zorv::SigningKey k = zorv::readSigningKey(pem.str());
    if (k.err) throw std::runtime_error("the key does not read: " + k.err.message());
    // The launcher trusts the key's 32 raw bytes, as its build carries them decoded.
    std::string raw;
    if (!zorv::decodeBase64(k.publicKey, raw)) throw std::runtime_error("the public key does not decode");
    keys_.push_back(raw);
  }
  // The state before time 0: one launcher's folder after its first fetch, copied to
  // every launcher, and what it took. Without conditional fetches the folders hold
  // nothing the fetch reads.
  const fs::path seed = fs::path(c_.root) / "seed";
  fs::create_directories(seed);
  const zorv::ManifestResult first = zorv::fetchTrustedManifest(zorv::Context::background(), c_.manifest, "live",
                                                                keys_, seed, std::chrono::system_clock::now());
  if (first.err) throw std::runtime_error("the manifest does not fetch: " + first.err.message());
  (void)zorv::fetchNews(zorv::newsURL(c_.manifest), seed, zorv::Context::background(), keys_);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::fprintf(stderr, "fleet_bench: preparing %d launchers' folders\n", c_.launchers);
  for (int i = 0; i < c_.launchers; i++) {
    Launcher& l = ls_[i];
    char name[16];
    std::snprintf(name, sizeof name, "%05d", i);
    l.dir = fs::path(c_.root) / name;
    fs::create_directories(l.dir);
    if (!c_.plain) fs::copy(seed, l.dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    take(l, first.manifest);
    l.installedBuild = first.manifest.Build;
    // Downloading launchers are part way through the next build; the others have it
    // staged already, or it is named for the first time after time 0.
    l.staged = !l.next.empty() && unit(rng) >= c_.downloading;
    if (!l.next.empty() && !l.staged) l.running = l.flowing = true;
  }
  if (c_.jitter) {
    zorv::enableJitter(7);
  } else {
    zorv::disableJitter();
  }
  // Launchers were started at random times: each watch's phase is even over one span.
  for (int i = 0; i < c_.launchers; i++) {
    q_.push({unit(rng) * seconds(zorv::kWatchInterval), i, Kind::Timer});
    q_.push({std::exponential_distribution<double>(1.0 / c_.focusEvery)(rng), i, Kind::Focus});
    if (c_.outageAt >= 0) q_.push({c_.outageAt, i, Kind::Cut});
  }

  std::vector<std::jthread> pool;
  for (int w = 0; w < c_.workers; w++) {
    pool.emplace_back([this] {
      for (;;) {
        std::pair<Event, double> job;
        {
          std::unique_lock lock(wmu_);
          wcv_.wait(lock, [this] { return done_ || !work_.empty(); });
          if (work_.empty()) return;
          job = work_.front();
          work_.pop_front();
        }
        const double late = simNow() - job.second;
        {
          std::lock_guard lock(latemu_);
          lateMax_ = std::max(lateMax_, late);
          lateSum_ += late;
          lateCount_++;
        }
        busy_++;
        handle(job.first);
        busy_--;
      }
    });
  }

  start_ = std::chrono::steady_clock::now();
  const double epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!c_.switchLink.empty()) {
    // The release: the host's documents are replaced at once, as a publish's last
    // step (latest.json) does.
    const fs::path tmp = c_.switchLink + ".new";
    fs::remove(tmp);
    fs::create_directory_symlink(c_.switchTarget, tmp);
    fs::rename(tmp, c_.switchLink);
  }
  bool outage = false;
  double nextReport = 0;
  std::unique_lock lock(qmu_);
  for (;;) {
    const double now = simNow();
    if (!c_.outageFlag.empty()) {
      const bool want = now >= c_.outageAt && now < c_.outageAt + c_.outageFor;
      if (want != outage) {
        outage = want;
        if (want) {
          std::ofstream(c_.outageFlag).put('\n');
        } else {
          fs::remove(c_.outageFlag);
        }
      }
    }
    if (now >= nextReport) {
      std::fprintf(stderr, "fleet_bench: %6.0f s of %.0f simulated, %lld checks, %lld archive requests\n", now,
                   c_.seconds, static_cast<long long>(checks_), static_cast<long long>(gets_));
      nextReport += 60;
    }
    if (now >= c_.seconds) break;
    double wake = std::min(c_.seconds, nextReport);
    if (!c_.outageFlag.empty()) {
      if (now < c_.outageAt) wake = std::min(wake, c_.outageAt);
      else if (now < c_.outageAt + c_.outageFor) wake = std::min(wake, c_.outageAt + c_.outageFor);
    }
    if (!q_.empty() && q_.top().at <= now) {
      std::vector<std::pair<Event, double>> due;
      while (!q_.empty() && q_.top().at <= now) {
        due.push_back({q_.top(), q_.top().at});
        q_.pop();
      }
      lock.unlock();
      {
        std::lock_guard wl(wmu_);
        for (auto& d : due) work_.push_back(d);
      }
      wcv_.notify_all();
      lock.lock();
      continue;
    }
    if (!q_.empty()) wake = std::min(wake, q_.top().at);
    qcv_.wait_until(lock, start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(wake / c_.compress)));
  }
  lock.unlock();
  std::size_t left = 0;
  {
    std::lock_guard wl(wmu_);
    left = work_.size();
    work_.clear();
    done_ = true;
  }
  wcv_.notify_all();
  pool.clear();
  if (outage) fs::remove(c_.outageFlag);
  std::int64_t triesPeak = 0, triesPeakAt = 0;
  for (const auto& [second, count] : tries_) {
    if (count > triesPeak) {
      triesPeak = count;
      triesPeakAt = second;
    }
  }
  std::printf("tries_peak=%lld tries_peak_at=%lld ", static_cast<long long>(triesPeak),
              static_cast<long long>(triesPeakAt));
  std::printf("epoch=%.3f compress=%g launchers=%d seconds=%g checks=%lld failed_checks=%lld news=%lld "
              "archive_gets=%lld failed_gets=%lld late_mean=%.3f late_max=%.3f unsent=%zu\n",
              epoch, c_.compress, c_.launchers, c_.seconds, static_cast<long long>(checks_),
              static_cast<long long>(failedChecks_), static_cast<long long>(news_), static_cast<long long>(gets_),
              static_cast<long long>(failedGets_), lateCount_ ? lateSum_ / lateCount_ : 0.0, lateMax_, left);
}

bool split(const std::string& s, char sep, std::string& a, std::string& b) {
  const auto at = s.find(sep);
  if (at == std::string::npos) return false;
  a = s.substr(0, at);
  b = s.substr(at + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fleet_bench: %s wants a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    std::string x, y;
    if (a == "--manifest") c.manifest = value();
    else if (a == "--key") c.key = value();
    else if (a == "--root") c.root = value();
    else if (a == "--launchers") c.launchers = std::atoi(value().c_str());
    else if (a == "--seconds") c.seconds = std::atof(value().c_str());
    else if (a == "--compress") c.compress = std::atof(value().c_str());
    else if (a == "--workers") c.workers = std::atoi(value().c_str());
    else if (a == "--plain") c.plain = true;
    else if (a == "--no-jitter") c.jitter = false;
    else if (a == "--focus-every") c.focusEvery = std::atof(value().c_str());
    else if (a == "--downloading") c.downloading = std::atof(value().c_str());
    else if (a == "--switch" && split(value(), '=', c.switchLink, c.switchTarget)) {
    } else if (a == "--outage" && split(value(), '=', c.outageFlag, y) && split(std::string(y), '+', x, y)) {
      c.outageAt = std::atof(x.c_str());
      c.outageFor = std::atof(y.c_str());
    } else {
      std::fprintf(stderr, "fleet_bench: unknown or malformed option %s\n", a.c_str());
      return 2;
    }
  }
  if (c.manifest.empty() || c.root.empty() || c.launchers < 1 || c.compress <= 0 || c.workers < 1) {
    std::fprintf(stderr, "usage: fleet_bench --manifest URL --root DIR [options] (see the source's head)\n");
    return 2;
  }
  try {
    Fleet(c).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
