/*
 * Pushes and fast-forwards the checked-out branch against the remote named origin through libgit2.
 * Both operations start in prepare, which gathers the open repository, the branch, the remote and
 * a credential state; that state is then handed to libgit2 as the callback payload. The callbacks
 * note in it which credentials were offered and what the remote refused. After the network call,
 * settle_credentials reports the result to the credential program that supplied the password. A
 * pull then goes on to check out the fetched tree first and to move the branch last.
 */
#include <git2.h>

#include <set>
#include <sstream>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "platform/process.h"

namespace quilm::git {

namespace {

using url_mask::mask_url_passwords;

// A URL whose path is owner/name without ".git" gets it, as the hosting services expect; anything
// else stays as it is.
std::optional<std::string> normalized_url(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, sep);
  const std::string lower = text::ascii_lower(scheme);
  // SSH and file URLs stay untouched; the comparison ignores case, while the result keeps the
  // scheme as it was written.
  if (lower != "http" && lower != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  // With a query or fragment at the end, an appended ".git" would land in it instead of in the
  // path.
  if (rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string host = rest.substr(0, slash), path = rest.substr(slash + 1);
  // The path needs at least two components: "owner/name/" has lost its slash above and becomes
  // "owner/name.git", while "name" alone or a path already ending in ".git" stays.
  if (path.find('/') == std::string::npos || path.ends_with(".git")) return std::nullopt;
  return scheme + "://" + host + "/" + path + ".git";
}

// Sets the normalised URLs on this remote object only: the configuration files are never written,
// so nothing is left changed by a crash, in a linked worktree or at another configuration level.
Result<void> normalize_origin_urls(git_repository* repo, git_remote* remote) {
  git_config* raw = nullptr;
  QGIT(git_repository_config_snapshot(&raw, repo));
  ConfigPtr cfg(raw);
  // A key that is missing and a key that can't be read look the same here: no value, so the URL
  // the remote was looked up with stays in use.
  auto value = [&](const char* key) -> std::optional<std::string> {
    Buf b;
    if (git_config_get_string_buf(&b.b, cfg.get(), key) != 0) return std::nullopt;
    return b.str();
  };
  if (auto url = value("remote.origin.url"))
    if (auto n = normalized_url(*url)) (void)git_remote_set_instance_url(remote, n->c_str());
  if (auto url = value("remote.origin.pushurl"))
    if (auto n = normalized_url(*url)) (void)git_remote_set_instance_pushurl(remote, n->c_str());
  return {};
}

// The parts of a URL the credential protocol takes, without any password it carries.
struct UrlParts {
  std::string protocol, host, path, user;
};
// For the authority "user:pw@host:8443" this gives the user "user" and the host "host:8443", port
// included; "pw" is dropped. The path comes without its leading slash. Text without "://", such as
// the short SSH form, gives nothing.
std::optional<UrlParts> split_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.protocol = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) p.path = std::string(rest.substr(slash + 1));
  // The last '@' ends the user part, so an unescaped '@' inside a password doesn't leak the rest
  // of that password into the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    p.user = std::string(info.substr(0, info.find(':')));
    authority.remove_prefix(at + 1);
  }
  p.host = std::string(authority);
  return p;
}

// One exchange with git's own credential programs: `git credential fill|approve|reject`, the request
// on its standard input (never on a command line), no terminal prompt, bounded in time.
std::optional<std::map<std::string, std::string>> credential(const std::string& workdir,
                                                             const std::string& action,
                                                             const std::string& request) {
  platform::SpawnOptions o;
  o.argv = {"git", "-C", workdir, "credential", action};
  auto env = env::snapshot();
  env["GIT_TERMINAL_PROMPT"] = "0";
  o.env = std::move(env);
  platform::RunOptions run;
  run.input = request;
  run.cap = 64 * 1024;
  run.timeout = std::chrono::seconds(30);
  auto r = platform::run_captured(std::move(o), run);
  // A program that can't start, runs out of time or exits with an error counts as no answer, and
  // credential_cb then moves on to the next kind.
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  std::map<std::string, std::string> out;
  std::istringstream in(r->out.data);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' separates, so a password that contains '=' stays whole. Lines without one
    // are skipped.
    if (const size_t eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// What one push or pull knows of its credentials. Each kind is offered once: libgit2 asks again
// after a refusal, and answering the same would loop without end.
struct CredState {
  // The folder given to "git -C", so that the repository's own credential settings apply.
  std::string workdir;
  bool userpass_tried = false;
  bool ssh_tried = false;
  bool username_tried = false;
  std::string helper_request;  // the fill request that produced the password in use
  // Empty while no helper has supplied a password; settle_credentials then has nothing to report.
  std::string helper_answer;   // its answer, for approve/reject
  std::string refused;         // a push: the first reference the remote refused, with its message
  PushPlan plan;               // a push: what its transport needs to write the pack itself
};

// The payload is the same CredState the other push callbacks get, so the plan in it has to be
// filled in before git_remote_push starts.
int push_transport_cb(git_transport** out, git_remote* owner, void* payload) {
  return push_transport(out, owner, &static_cast<CredState*>(payload)->plan);
}

// Tries the kinds libgit2 allows in a fixed order: password from the helper, key from the SSH
// agent, bare user name. A kind that yields nothing falls through to the next, and when none is
// left the error ends the operation.
int credential_cb(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                  void* payload) {
  auto& st = *static_cast<CredState*>(payload);
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && !st.userpass_tried) {
    // Set before the attempt, so that a helper without an answer isn't asked a second time either.
    st.userpass_tried = true;
    if (auto parts = split_url(url ? url : "")) {
      std::string req = "protocol=" + parts->protocol + "\nhost=" + parts->host + "\n";
      if (!parts->path.empty()) req += "path=" + parts->path + "\n";
      const std::string user = username_from_url ? username_from_url : parts->user;
      if (!user.empty()) req += "username=" + user + "\n";
      // The credential protocol ends a request with an empty line.
      req += "\n";
      if (auto ans = credential(st.workdir, "fill", req)) {
        auto u = ans->find("username"), p = ans->find("password");
        // An answer lacking either half is of no use for a login and falls through to the SSH
        // kinds.
        if (u != ans->end() && p != ans->end()) {
          // Cuts off the empty line that closes the request, so that more attributes can follow: a
          // request ending in "host=h\n\n" now ends in "host=h\n". The helper's user name is added
          // only where the request named none, and the password and a new closing line come last.
          std::string full = req.substr(0, req.size() - 1);
          if (full.find("username=") == std::string::npos) full += "username=" + u->second + "\n";
          st.helper_request = req;
          st.helper_answer = full + "password=" + p->second + "\n\n";
          return git_credential_userpass_plaintext_new(out, u->second.c_str(), p->second.c_str());
        }
      }
    }
  }
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) && !st.ssh_tried) {
    st.ssh_tried = true;
    // Hosting services commonly take SSH logins under the name "git", which serves when the URL
    // names no user.
    const char* user = username_from_url && *username_from_url ? username_from_url : "git";
    if (git_credential_ssh_key_from_agent(out, user) == 0) return 0;
  }
  // For an SSH URL without a user, libgit2 first asks for the name alone and calls again for the
  // key.
  if ((allowed & GIT_CREDENTIAL_USERNAME) && !st.username_tried) {
    st.username_tried = true;
    return git_credential_username_new(out,
                                       username_from_url && *username_from_url ? username_from_url : "git");
  }
  // After a refused password this text becomes the operation's error. Its word "credentials" makes
  // is_auth_error match although the code is the generic GIT_ERROR, and so settle_credentials
  // sends the reject.
  git_error_set_str(
      GIT_ERROR_NONE,
      fmt::format("no usable credentials for {}: configure a git credential helper (HTTPS) or add "
                  "your key to ssh-agent (SSH)",
                  mask_url_passwords(url ? url : ""))
          .c_str());
  return GIT_ERROR;
}

// Called for each reference the remote reports on; a null status means it was accepted. Answering
// 0 even for a refusal keeps the report going, and push_current_branch turns the noted refusal
// into a failure.
int push_update_cb(const char* refname, const char* status, void* payload) {
  auto& st = *static_cast<CredState*>(payload);
  if (status && st.refused.empty()) st.refused = fmt::format("{}: {}", refname ? refname : "", status);
  return 0;
}

// Not every authentication failure arrives as GIT_EAUTH, so the message is searched as well, in
// lower case.
bool is_auth_error(int code, const std::string& message) {
  const std::string lower = text::ascii_lower(message);
  return code == GIT_EAUTH || lower.find("auth") != std::string::npos ||
         lower.find("permission denied") != std::string::npos ||
         lower.find("publickey") != std::string::npos || lower.find("credentials") != std::string::npos;
}

}  // namespace

// The kind of error is judged from the full message, but only the masked one goes into the
// returned text, since library messages may quote a URL with its password.
std::string describe_auth_error(int code, const std::string& message) {
  const std::string m = mask_url_passwords(message);
  if (is_auth_error(code, message))
    return "git authentication failed: check your credentials / SSH key configuration (" + m + ")";
  return m;
}

namespace {

// After the operation: tell the credential programs whether the password they gave worked.
void settle_credentials(const CredState& st, int rc) {
  if (st.helper_answer.empty()) return;
  // Other failures, such as a lost connection, say nothing about the password, so neither approve
  // nor reject is sent for them.
  if (rc == 0)
    (void)credential(st.workdir, "approve", st.helper_answer);
  else if (rc == GIT_EAUTH || is_auth_error(rc, library_message()))
    (void)credential(st.workdir, "reject", st.helper_answer);
}

// Members are destroyed in reverse order, so the remote goes before the repository it belongs to.
// Keep `repo` declared ahead of `origin`.
struct Remote {
  Repo repo;
  RemotePtr origin;
  std::string branch;
  CredState cred;
};

// Fails before any network traffic when HEAD is not on a branch or there is no origin. Callers
// take the address of `cred` only from their own copy of the result.
Result<Remote> prepare(const std::string& path) {
  Remote r;
  r.repo = QTRY(open_repo(path));
  r.branch = QTRY(current_branch(r.repo.get()));
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, r.repo.get(), "origin"); rc != 0)
    return fail("no origin remote: " + library_error_text(rc));
  r.origin.reset(raw);
  QTRY_VOID(normalize_origin_urls(r.repo.get(), r.origin.get()));
  // A bare repository has no working directory; its own folder serves instead.
  const char* wd = git_repository_workdir(r.repo.get());
  r.cred.workdir = wd ? wd : git_repository_path(r.repo.get());
  return r;
}

}  // namespace

Result<void> push_current_branch(const std::string& path) {
  Remote r = QTRY(prepare(path));
  git_push_options opts;
  git_push_options_init(&opts, GIT_PUSH_OPTIONS_VERSION);
  opts.callbacks.credentials = credential_cb;
  opts.callbacks.push_update_reference = push_update_cb;
  opts.callbacks.transport = push_transport_cb;
  // libgit2 keeps this plain pointer for the whole push, so `r` must neither move nor go away
  // before git_remote_push returns.
  opts.callbacks.payload = &r.cred;
  // Without a leading '+' the update isn't forced, so a remote branch that has moved on is not
  // overwritten.
  std::string spec = "refs/heads/" + r.branch + ":refs/heads/" + r.branch;
  r.cred.plan.repo = r.repo.get();
  // A tip that can't be read leaves the plan without one and doesn't stop the push. The error is
  // cleared so that its text can't be taken for the push's own.
  if (git_oid tip; git_reference_name_to_id(&tip, r.repo.get(), ("refs/heads/" + r.branch).c_str()) == 0)
    r.cred.plan.tip = tip;
  else
    git_error_clear();
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  const int rc = git_remote_push(r.origin.get(), &refspecs, &opts);
  // Copied straight after the call, because the library keeps only the last error and later calls
  // may replace it.
  const std::string message = rc ? library_message() : std::string();
  settle_credentials(r.cred, rc);
  if (rc != 0) return fail(describe_auth_error(rc, message));
  // The remote may refuse the reference (a hook, a protected branch) while the transfer succeeds.
  if (!r.cred.refused.empty()) return fail(mask_url_passwords("push refused: " + r.cred.refused));
  return {};
}

Result<void> pull_fast_forward(const std::string& path) {
  Remote r = QTRY(prepare(path));
  QTRY_VOID(chunk_fetched_packs(r.repo.get()));
  git_fetch_options opts;
  git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
  opts.callbacks.credentials = credential_cb;
  opts.callbacks.transport = fetch_transport;
  opts.callbacks.payload = &r.cred;
  // The refspec names no destination; the fetched commit is read back from FETCH_HEAD below.
  std::string spec = r.branch;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  const int rc = git_remote_fetch(r.origin.get(), &refspecs, &opts, nullptr);
  const std::string message = rc ? library_message() : std::string();
  settle_credentials(r.cred, rc);
  if (rc != 0) return fail(describe_auth_error(rc, message));

  git_repository* repo = r.repo.get();
  git_reference* fh_raw = nullptr;
  QGIT(git_reference_lookup(&fh_raw, repo, "FETCH_HEAD"));
  RefPtr fetch_head(fh_raw);
  git_annotated_commit* ac_raw = nullptr;
  QGIT(git_annotated_commit_from_ref(&ac_raw, repo, fetch_head.get()));
  AnnotatedPtr fetched(ac_raw);
  git_merge_analysis_t analysis;
  git_merge_preference_t pref;
  const git_annotated_commit* heads[] = {fetched.get()};
  QGIT(git_merge_analysis(&analysis, &pref, repo, heads, 1));
  // This also holds when the local branch is ahead of the remote: the fetched commit is already in
  // its history.
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return {};
  if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD)) return fail("pull requires a merge; not supported in v1");

  git_reference* br_raw = nullptr;
  // Looked up before the checkout, so that a failure here leaves the working tree as it was.
  QGIT(git_reference_lookup(&br_raw, repo, ("refs/heads/" + r.branch).c_str()));
  RefPtr branch(br_raw);
  const git_oid* target = git_annotated_commit_id(fetched.get());
  git_commit* c_raw = nullptr;
  QGIT(git_commit_lookup(&c_raw, repo, target));
  CommitPtr commit(c_raw);
  git_tree* t_raw = nullptr;
  QGIT(git_commit_tree(&t_raw, commit.get()));
  TreePtr new_tree(t_raw);
  git_checkout_options co;
  git_checkout_options_init(&co, GIT_CHECKOUT_OPTIONS_VERSION);
  // The safe strategy refuses to overwrite local changes. It compares the files with HEAD's tree,
  // so the branch must still be at the old commit here; moved earlier, it would make the old files
  // look like local edits.
  co.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (int crc = git_checkout_tree(repo, reinterpret_cast<git_object*>(new_tree.get()), &co); crc != 0) {
    // Saved now, since the diff and status calls below can replace the library's last error.
    const std::string checkout_error = library_error_text(crc);
    // Name the local changes the update would overwrite.
    std::set<std::string> touched;
    std::vector<std::string> in_way;
    git_object* old_raw = nullptr;
    // From here on the work only improves the message: if any lookup fails, `in_way` stays empty
    // and the saved checkout error is returned.
    if (git_revparse_single(&old_raw, repo, "HEAD^{tree}") == 0) {
      ObjectPtr old_tree(old_raw);
      git_diff* d_raw = nullptr;
      if (git_diff_tree_to_tree(&d_raw, repo, reinterpret_cast<git_tree*>(old_tree.get()), new_tree.get(),
                                nullptr) == 0) {
        DiffPtr diff(d_raw);
        for (size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
          const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
          if (d->old_file.path) touched.insert(text::from_utf8_lossy(d->old_file.path));
          if (d->new_file.path) touched.insert(text::from_utf8_lossy(d->new_file.path));
        }
        git_status_options so;
        git_status_options_init(&so, GIT_STATUS_OPTIONS_VERSION);
        // An untracked file blocks the update too when the new tree has a file of that name.
        // Without recursion a new folder would be listed as "dir/" and never match a file path in
        // `touched`.
        so.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
        git_status_list* s_raw = nullptr;
        if (git_status_list_new(&s_raw, repo, &so) == 0) {
          StatusPtr list(s_raw);
          for (size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
            const git_status_entry* e = git_status_byindex(list.get(), i);
            // A change that is only staged has no working-tree side, so its staged side supplies
            // the path.
            const git_diff_delta* d = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
            if (!d) continue;
            const std::string p =
                text::from_utf8_lossy(d->old_file.path ? d->old_file.path : d->new_file.path);
            if (touched.count(p)) in_way.push_back(p);
          }
        }
      }
    }
    if (!in_way.empty()) {
      std::string joined;
      for (const auto& p : in_way) joined += (joined.empty() ? "" : ", ") + p;
      return fail("pull would overwrite uncommitted changes in: " + joined);
    }
    return fail("fast-forward checkout failed: " + checkout_error);
  }
  git_reference* moved = nullptr;
  // The last step, so a refused checkout leaves the branch where it was. libgit2 also refuses the
  // move if the branch has changed since it was looked up.
  QGIT(git_reference_set_target(&moved, branch.get(), target, "fast-forward"));
  git_reference_free(moved);
  return {};
}

}  // namespace quilm::git
