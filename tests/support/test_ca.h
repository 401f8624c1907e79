// A certificate authority of the test's own, made with the openssl command line in a temp folder:
// a CA, a server certificate for 127.0.0.1 signed by it ("server"), and one signed by it for another
// name ("other", elsewhere.invalid). A client under test trusts only the CA file, with verification
// on, so a wrong CA or a wrong name gets no answer at all.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace quilm::testing {

class TestCa {
 public:
  TestCa() {
    const auto d = dir_.path().string();
    auto sh = [&](const std::string& cmd) {
      return std::system(("cd '" + d + "' && { " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = sh("openssl req -x509 " + key +
             " -keyout ca.key -out ca.pem -days 2 -subj '/CN=quilm test CA'"
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    for (const auto& [name, san] :
         {std::pair{"server", "IP:127.0.0.1"}, std::pair{"other", "DNS:elsewhere.invalid"}}) {
      ok_ = ok_ &&
            sh(std::string("printf 'subjectAltName=") + san +
               "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name + ".ext") &&
            sh(std::string("openssl req ") + key + " -keyout " + name + ".key -out " + name +
               ".csr -subj '/CN=" + name + "'") &&
            sh(std::string("openssl x509 -req -in ") + name +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name + ".pem -days 2 -extfile " +
               name + ".ext");
    }
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  // The CA's certificate (PEM file), the one file a client under test trusts.
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  // "server" (127.0.0.1) or "other" (elsewhere.invalid): certificate and key files.
  TlsFiles files(const std::string& name) const {
    return {(dir_.path() / (name + ".pem")).string(), (dir_.path() / (name + ".key")).string()};
  }
  // The PEM text of one of the files, for servers configured with the text itself.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace quilm::testing
