// Secrets the application keeps for itself (tokens, API keys, pairing keys).
//
// Each secret is one entry under a name. The entries live in the desktop's Secret Service (through
// libsecret) when one answers with an unlocked default collection, else in a JSON file of mode 0600
// that is replaced atomically. Every value is read once when the store opens and kept in memory, so
// reading a secret never costs a round trip; writes go through to the backend at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm::platform {

class CredentialStore {
 public:
  enum class Backend {
    automatic,  // the Secret Service when it answers, else the file
    file,       // always the file
  };

  // `file` is the fallback file (and the one migrated into the Secret Service when that answers);
  // `scope` tells this application home's entries apart from other homes' in the Secret Service.
  // Never fails: a file that cannot be read leaves the store unusable, and every write then fails
  // with that reason instead of replacing the file.
  static std::unique_ptr<CredentialStore> open(const std::filesystem::path& file, std::string scope,
                                               Backend backend);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // "secret-service" or "file".
  std::string_view backend_name() const;
  // Why the store cannot be written, when it cannot.
  std::optional<std::string> broken() const;

  std::optional<std::string> get(std::string_view name) const;
  // Every entry whose name starts with `prefix`.
  std::map<std::string, std::string> entries(std::string_view prefix) const;

  // Stores every given entry; entries whose value is unchanged cost nothing.
  Result<void> put_all(const std::map<std::string, std::string>& values);
  // Removes every entry under `prefix` whose name is not in `keep`.
  Result<void> remove_except(std::string_view prefix, const std::set<std::string>& keep);

  class Backing;

 private:
  CredentialStore() = default;

  mutable std::mutex mu_;
  std::unique_ptr<Backing> backing_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::optional<std::string> broken_;
};

}  // namespace quilm::platform
