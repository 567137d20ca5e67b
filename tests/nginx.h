// A real web server for tests: Debian's nginx, run from /usr/sbin/nginx with its
// configuration, pid file, logs and temporary files all inside a fresh temporary
// folder, listening on 127.0.0.1 at a free port and serving the files put under
// root(). It checks the launcher's downloads against a server that was not written
// for these tests.
//
// The constructor returns once nginx accepts connections and throws when it cannot
// start; the destructor stops it and waits for it to end. One thread owns each
// instance; url() and root() are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tests/testutil.h"

namespace zorv::test {

class NginxHost {
 public:
  // Whether the nginx binary exists; tests skip when it does not.
  static bool available();

  // limitRate: when above 0, nginx sends each answer at this many bytes per second
  // (its limit_rate), slow enough for a test to cancel a transfer midway.
  explicit NginxHost(long long limitRate = 0);
  // Serves a site of its own in place of the test host's server: site gives the text
  // for nginx's http block (what a file in /etc/nginx/conf.d/ holds) listening on
  // 127.0.0.1 at port and serving root. The logs and temporary files stay as above.
  using Site = std::function<std::string(int port, const std::filesystem::path& root)>;
  explicit NginxHost(Site site);
  ~NginxHost();
  NginxHost(const NginxHost&) = delete;
  NginxHost& operator=(const NginxHost&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path; path starts with "/".
  std::string url(const std::string& path) const;
  // The folder served at "/": files written here are served at once.
  std::filesystem::path root() const { return dir_.path() / "www"; }
  // nginx's access log (one line per finished request).
  std::filesystem::path accessLog() const { return dir_.path() / "access.log"; }

 private:
  void startOrThrow();
  bool start(std::string& why);  // false with why when nginx did not come up
  void stop();

  long long limitRate_ = 0;
  Site site_;
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace zorv::test
