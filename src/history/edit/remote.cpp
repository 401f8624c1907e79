/*
 * Builds the bash scripts that read or save a transcript on a remote host, runs them over the
 * workspace transport, and decodes what they print. Both kinds of run end in the same response, a
 * signature line and then Base64, which the decoder turns back into bytes as chunks arrive and
 * which is then checked against the session id. A save first reads the current file and compares
 * versions here, then sends one script that repeats the version check on the host around each slow
 * step. The signature ties these stages together: the one returned by a read must be handed back
 * as the expected version of the next save.
 */
#include "history/edit/remote.h"

#include <fmt/format.h>

#include <memory>

#include "core/ids.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/registry.h"
#include "history/history.h"
#include "history/reader.h"

namespace quilm::history::edit {

namespace wsl = engine::wsl_transport;

namespace {

// Device, inode, size, modification time and change time. The times contain spaces, so the value
// must stay quoted wherever a script uses it. Read and save compare these strings for equality, so
// both have to use this one command.
constexpr std::string_view kSignatureCommand = "stat -c '%d:%i:%s:%y:%z' -- \"$src\"";

// What a read answers at most: the signature, and the Base64 of the 1,025 blocks of 64 KiB the
// copy reads; plus room for the transport's own noise lines.
constexpr std::size_t kReadBytesCap = COMPLETE_DOCUMENT_LIMIT + 65536;
// Base64 turns every 3 bytes, rounded up, into 4 characters: 67,174,400 bytes become 89,565,868
// characters, and the extra MiB brings the cap to 90,614,444.
constexpr std::size_t kRemoteReadCap = (kReadBytesCap + 2) / 3 * 4 + (1 << 20);
// 89 MB of Base64 each way over a slow link takes minutes, not the 30 s a small script gets.
constexpr std::chrono::minutes kRemoteEditDeadline{10};

wsl::StreamedOptions edit_options() {
  wsl::StreamedOptions o;
  o.upload_timeout = kRemoteEditDeadline;
  o.deadline = kRemoteEditDeadline;
  o.cap = kRemoteReadCap;
  return o;
}

// Takes everything by value because it runs on a blocking thread; the shared pointer keeps the
// database alive until the lookup ends.
Result<engine::RemoteTransport> transport_lookup(std::shared_ptr<db::Db> db,
                                                 std::optional<std::string> workspace, std::string engine,
                                                 std::string id, std::string remote) {
  return remote_workspace_of(*db, workspace, engine, id, remote);
}

// Runs a script whose output is a read response, decoding it as it arrives.
runtime::Task<Result<RemoteText>> run_for_response(engine::RemoteTransport transport, std::string script) {
  // Shared because a std::function must be copyable and the decoder is not; the sink's copy also
  // keeps it alive while output is still arriving.
  auto decoder = std::make_shared<RemoteResponseDecoder>();
  std::function<Result<void>(std::string_view)> sink = [decoder](std::string_view text) {
    return decoder->feed(text);
  };
  auto run = wsl::run_remote_script_streamed(std::move(transport), std::move(script), edit_options(),
                                             std::move(sink));
  auto ran = co_await std::move(run);
  if (!ran) co_return fail(std::move(ran.error().text));
  // Tested before finish(), since Base64 cut at a multiple of four characters still decodes and
  // would pass for a shorter transcript.
  if (ran->truncated) co_return fail(std::string("remote native source response is incomplete"));
  co_return decoder->finish();
}

// The signature passes through untouched: for "dsh" it describes the compressed file on the host,
// not the text returned here.
Result<RemoteText> checked_text(std::string_view engine, std::string_view id, RemoteText raw) {
  std::string bytes = std::move(raw.text);
  if (engine == "dsh") bytes = QTRY(decode_dsh_bytes(bytes, "decode remote native DSH source"));
  std::string text = QTRY(owned_native_text(std::move(bytes)));
  QTRY(check_session_identity(engine, id, text));
  return RemoteText{std::move(text), std::move(raw.signature)};
}

Result<SessionFileDocument> document_of(std::string_view engine, std::string_view id,
                                        std::string_view remote_path, RemoteText text) {
  std::string name = QTRY(native_document_name(engine, std::filesystem::path(std::string(remote_path)), id));
  return SessionFileDocument{std::string(remote_path), std::move(name), std::move(text.text),
                             std::move(text.signature)};
}

}  // namespace

Result<void> validate_remote_target(std::string_view engine, std::string_view id,
                                    std::string_view remote_path) {
  QTRY_VOID(require_supported_engine(engine));
  QTRY_VOID(validate_session_id(id));
  // Refused before the path check, so the caller learns that the engine is the obstacle and not
  // the path.
  if (engine == "opencode")
    return fail(
        std::string("remote native opencode database editing is unsupported by the workspace transport"));
  if (!reader::is_native_session_path(engine, remote_path))
    return fail(fmt::format("invalid remote native session path: {}", remote_path));
  return check_native_path_shape(engine, id, std::string(remote_path));
}

Result<engine::RemoteTransport> remote_workspace_of(db::Db& db,
                                                    const std::optional<std::string>& workspace_path,
                                                    std::string_view engine, std::string_view id,
                                                    std::string_view remote_path) {
  // Every lookup validates its target first, so the read and save paths below rely on this call
  // for their argument checks.
  QTRY_VOID(validate_remote_target(engine, id, remote_path));
  if (!workspace_path || text::trim(*workspace_path).empty())
    return fail(std::string("remote native session editing requires its registered workspace"));
  auto t = wsl::transport_for_workspace(db, *workspace_path);
  if (!t) return fail(fmt::format("workspace {} has no registered remote transport", *workspace_path));
  return std::move(*t);
}

// `quoted` goes into the script as it is, so it must already be shell-quoted. Each check exits by
// itself and does not depend on `set -e`: 3 for a source that is refused, 4 for one that is too
// large; later script parts use 5 for a conflict.
std::string remote_source_prelude(std::string_view quoted) {
  std::string s;
  s += fmt::format("src={}\n", quoted);
  s += "[ -f \"$src\" ] && [ ! -L \"$src\" ] && [ -r \"$src\" ] || { echo 'native source missing or "
       "unreadable' >&2; "
       "exit 3; }\n";
  // The first form follows links, the second only tidies the path as text, so they differ when any
  // component is a link. With /home/u/link pointing to /data, the file a resolves to /data/a but
  // stays /home/u/link/a lexically. The save script uses $lexical again later.
  s += "resolved=$(realpath -e -- \"$src\") && lexical=$(realpath -ms -- \"$src\") || exit 3\n";
  s +=
      "[ \"$resolved\" = \"$lexical\" ] || { echo 'native source symlink boundary rejected' >&2; exit 3; }\n";
  s += "sz=$(stat -c %s -- \"$src\") || exit 3\n";
  s += "[ \"$sz\" -le 67108864 ] || { echo 'native source exceeds 64 MiB' >&2; exit 4; }\n";
  return s;
}

// Expects the caller to have set `-e` and `pipefail`; otherwise a failing dd would be hidden by a
// successful base64.
std::string remote_read_script(std::string_view quoted) {
  std::string s = remote_source_prelude(quoted);
  s += "\n";
  // Taken before the bytes are read and compared again afterwards, so the signature printed
  // belongs to the content that follows it.
  s += fmt::format("signature=$({}) || exit 3\n", kSignatureCommand);
  s += "printf '%s\\n' \"$signature\"\n";
  // 1,024 blocks are exactly 64 MiB; the one extra block makes a file that grew after the size
  // check show up as over the limit instead of being cut silently. `-w0` keeps the Base64 on one
  // line.
  s += "dd if=\"$src\" bs=65536 count=1025 status=none | base64 -w0\n";
  // The content has already been sent by now, so a change can only be reported through the exit
  // code and the error text. Doubled braces are fmt's escape for single ones.
  s += fmt::format(
      "[ \"$({})\" = \"$signature\" ] || {{ echo 'SESSION_EDIT_CONFLICT: native source changed during read; "
      "reload "
      "before saving again' >&2; exit 5; }}",
      kSignatureCommand);
  return s;
}

Result<std::string> remote_write_script(std::string_view engine, std::string_view id,
                                        std::string_view remote_path, std::string_view content,
                                        std::string_view expected) {
  QTRY_VOID(validate_remote_target(engine, id, remote_path));
  QTRY(check_session_identity(engine, id, content));
  // A failing stat prints nothing, and that would equal an empty expected version in the script's
  // comparisons.
  if (expected.empty()) return fail(std::string(kConflict));
  std::string payload;
  if (engine == "dsh")
    payload = QTRY(encode_dsh_bytes(content, "compress remote native DSH source"));
  else
    payload = std::string(content);
  // Measured on the bytes that will lie on disk, compressed for "dsh", as the size check in the
  // prelude does.
  QTRY_VOID(check_document_limit(payload.size()));
  const std::string quoted = wsl::shell_quote(remote_path);
  const std::string sig = std::string(kSignatureCommand);
  // Accepts a missing backup or a writable regular file. The link test comes first because `-e`
  // follows links and would report a dangling one as missing.
  const std::string backup_safe =
      "[ ! -L \"$backup\" ] && { [ ! -e \"$backup\" ] || { [ -f \"$backup\" ] && [ -w \"$backup\" ]; }; }";
  std::string s;
  s.reserve(payload.size() / 3 * 4 + 8192);
  // The mktemp, base64, cp, sync and mv lines below have no check of their own; this is what stops
  // the script before a later step acts on a failed one.
  s += "set -e\n";
  s += "set -o pipefail\n";
  s += "umask 077\n";
  s += remote_source_prelude(quoted);
  s += "\n";
  s += fmt::format("expected={}\n", wsl::shell_quote(expected));
  s += fmt::format(
      "[ \"$({})\" = \"$expected\" ] || {{ echo 'SESSION_EDIT_CONFLICT: native source changed before save' "
      ">&2; exit 5; "
      "}}\n",
      sig);
  // Needed because a rename asks for write permission on the folder only, so mv would replace a
  // read-only file.
  s += "[ -w \"$src\" ] || { echo 'native source is read-only' >&2; exit 3; }\n";
  s += "dir=$(dirname -- \"$src\")\n";
  s += "backup=\"$src.quilm-backup\"\n";
  s += backup_safe + " || { echo 'unsafe native backup destination' >&2; exit 3; }\n";
  // Created beside the source so that the final mv is a rename within one file system, and readers
  // see either the old file or the new one.
  s += "tmp=$(mktemp -- \"$dir/.quilm-session.XXXXXXXX\")\n";
  // Set before the trap, which can fire before the backup copy exists; empty means there is
  // nothing to remove.
  s += "bak=''\n";
  s += "trap 'rm -f -- \"$tmp\"; [ -z \"$bak\" ] || rm -f -- \"$bak\"' EXIT\n";
  // The quoted delimiter turns off shell expansion in the payload. The Base64 alphabet has no
  // underscore, so no payload line can end the block early.
  s += "base64 -d > \"$tmp\" <<'QUILM_SESSION_PAYLOAD'\n";
  s += ids::base64_encode(payload);
  s += "\n";
  s += "QUILM_SESSION_PAYLOAD\n";
  s += "cp --attributes-only --preserve=mode,ownership -- \"$src\" \"$tmp\"\n";
  // Flushed before the rename, so a crash afterwards does not leave the transcript's name on
  // unwritten data.
  s += "sync -f -- \"$tmp\"\n";
  s += "bak=$(mktemp -- \"$dir/.quilm-backup.XXXXXXXX\")\n";
  s += "cp --preserve=mode,ownership -- \"$src\" \"$bak\"\n";
  s += "sync -f -- \"$bak\"\n";
  // Repeated after the decode, flush and copy, which can take long. A match here also shows that
  // the source did not change while $bak was copied from it.
  s += fmt::format(
      "[ -f \"$src\" ] && [ ! -L \"$src\" ] && [ \"$({})\" = \"$expected\" ] || {{ echo "
      "'SESSION_EDIT_CONFLICT: native "
      "source changed during save' >&2; exit 5; }}\n",
      sig);
  s += "[ \"$(realpath -e -- \"$src\")\" = \"$lexical\" ] || { echo 'SESSION_EDIT_CONFLICT: native source "
       "boundary "
       "changed during save' >&2; exit 5; }\n";
  s += backup_safe + " || exit 3\n";
  // An agent that keeps the transcript open (Codex holds its rollout for the whole run) would go on
  // writing into the replaced file, and everything it wrote after the save would be lost. Checked
  // before the backup is refreshed, so a refusal leaves the backup as it was.
  // One find over every open descriptor (a command per descriptor costs minutes on a busy host, and
  // one argument per descriptor can pass the argument limit); descriptors that close meanwhile are
  // skipped.
  s += "ident=$(stat -L -c '%d:%i' -- \"$src\")\n";
  // Prints the first process other than this shell whose descriptor leads to the source's device
  // and inode. From /proc/812/fd/7 the two expansions leave 812/fd/7 and then 812. find reports
  // failure when descriptors vanish or cannot be read, and `|| true` keeps that from ending the
  // script under `pipefail`.
  s += "holder=$( { find -L /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -printf '%D:%i %p\\n' 2>/dev/null || "
       "true; } | while read -r id name; do "
       "[ \"$id\" = \"$ident\" ] || continue; pid=${name#/proc/}; pid=${pid%%/*}; "
       "[ \"$pid\" = \"$$\" ] || { echo \"$pid\"; break; }; done )\n";
  s += "[ -z \"$holder\" ] || { echo \"native source is open in another process (pid $holder); close that "
       "session "
       "first\" >&2; exit 3; }\n";
  // `-T` treats the destination as a plain name, so a folder that appeared there makes the move
  // fail instead of receiving the file.
  s += "mv -fT -- \"$bak\" \"$backup\"\n";
  s += "sync -f -- \"$dir\"\n";
  // A conflict found here leaves the transcript alone, but the backup has already been refreshed
  // with the expected version.
  s += fmt::format(
      "[ \"$({})\" = \"$expected\" ] || {{ echo 'SESSION_EDIT_CONFLICT: native source changed while backing "
      "up' >&2; "
      "exit 5; }}\n",
      sig);
  s += "mv -fT -- \"$tmp\" \"$src\"\n";
  s += "trap - EXIT\n";
  // The save answers with a fresh read. The new file has another inode and so another signature,
  // which the caller needs for its next save. An error from this part comes after the replacement
  // has taken place.
  s += remote_read_script(quoted);
  return s;
}

// The sink captures `this`, so the decoder must stay at one address; the deleted copy operations
// guarantee that.
RemoteResponseDecoder::RemoteResponseDecoder()
    : base64_([this](std::string_view b) -> Result<void> {
        bytes_.append(b);
        return check_document_limit(bytes_.size());
      }) {}

// The signature may be split over chunks. After "8:1" and "2:5\nQUJD" it is "8:12:5", and "QUJD"
// goes on to the Base64 stream, which yields "ABC".
Result<void> RemoteResponseDecoder::feed(std::string_view chunk) {
  if (!have_signature_) {
    std::size_t nl = chunk.find('\n');
    signature_.append(chunk.substr(0, nl));
    if (nl == std::string_view::npos) {
      // A signature is one short line; anything longer is not a response of ours.
      if (signature_.size() > 4096) return fail(std::string("remote native source response is incomplete"));
      return {};
    }
    have_signature_ = true;
    chunk.remove_prefix(nl + 1);
  }
  auto r = base64_.feed(chunk);
  // A sink failure is the document limit and keeps its own message; only malformed Base64 gets the
  // decoding prefix.
  if (!r && !base64_.sink_failed()) return fail(fmt::format("decode remote native source: {}", r.error()));
  return r;
}

Result<RemoteText> RemoteResponseDecoder::finish() {
  if (!have_signature_) return fail(std::string("remote native source response is incomplete"));
  // Drops the carriage return of a CRLF line ending, before the emptiness test, so a lone one
  // counts as no signature.
  if (signature_.ends_with('\r')) signature_.pop_back();
  if (signature_.empty()) return fail(std::string(kConflict));
  if (auto r = base64_.finish(); !r) {
    if (base64_.sink_failed()) return std::unexpected(std::move(r).error());
    return fail(fmt::format("decode remote native source: {}", r.error()));
  }
  // Moves the buffers out, so a decoder serves one response only.
  return RemoteText{std::move(bytes_), std::move(signature_)};
}

Result<RemoteText> decode_remote_response(std::string_view engine, std::string_view id,
                                          std::string_view output) {
  RemoteResponseDecoder d;
  QTRY_VOID(d.feed(output));
  RemoteText raw = QTRY(d.finish());
  return checked_text(engine, id, std::move(raw));
}

Result<SessionFileDocument> remote_document_from_output(std::string_view engine, std::string_view id,
                                                        std::string_view remote_path,
                                                        std::string_view output) {
  RemoteText text = QTRY(decode_remote_response(engine, id, output));
  return document_of(engine, id, remote_path, std::move(text));
}

// Does not validate the path; callers get the transport from a lookup that has done so.
runtime::Task<Result<RemoteText>> read_remote_source(engine::RemoteTransport transport, std::string engine,
                                                     std::string id, std::string remote_path) {
  std::string script = "set -e\nset -o pipefail\n" + remote_read_script(wsl::shell_quote(remote_path));
  auto run = run_for_response(std::move(transport), std::move(script));
  Result<RemoteText> raw = co_await std::move(run);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  co_return checked_text(engine, id, std::move(*raw));
}

runtime::Task<Result<SessionFileDocument>> read_remote_session(HistoryServices& services, std::string engine,
                                                               std::string id,
                                                               std::optional<std::string> workspace_path,
                                                               std::string remote_path) {
  if (!services.db) co_return fail(std::string("the session history is not open"));
  auto t =
      co_await runtime::on_blocking(transport_lookup, services.db, workspace_path, engine, id, remote_path);
  if (!t) co_return std::unexpected(std::move(t).error());
  auto read = read_remote_source(std::move(*t), engine, id, remote_path);
  Result<RemoteText> text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return document_of(engine, id, remote_path, std::move(*text));
}

runtime::Task<Result<SessionFileDocument>> write_remote_session(HistoryServices& services, std::string engine,
                                                                std::string id, std::string content,
                                                                std::string expected,
                                                                std::optional<std::string> workspace_path,
                                                                std::string remote_path, StageHook hook) {
  if (!services.db) co_return fail(std::string("the session history is not open"));
  if (!services.runs) co_return fail(std::string("native session edit registry is unavailable"));
  auto t1 =
      co_await runtime::on_blocking(transport_lookup, services.db, workspace_path, engine, id, remote_path);
  if (!t1) co_return std::unexpected(std::move(t1).error());
  // Held from before the read to the end of the save, on every path.
  auto claim = services.runs->begin_native_edit(id);
  if (!claim) co_return std::unexpected(std::move(claim).error());

  // The transport is copied, because the original is compared with a second lookup before the
  // save.
  auto read = read_remote_source(*t1, engine, id, remote_path);
  Result<RemoteText> current = co_await std::move(read);
  if (!current) co_return std::unexpected(std::move(current).error());
  // Spares the upload when the version is already stale; the script's own comparisons still decide
  // on the host.
  if (auto r = check_expected_version(expected, current->signature); !r)
    co_return std::unexpected(std::move(r).error());
  if (auto r = check_identity_unchanged(engine, id, current->text, content); !r)
    co_return std::unexpected(std::move(r).error());

  if (hook) hook("read");
  Result<std::string> script = remote_write_script(engine, id, remote_path, content, expected);
  if (!script) co_return std::unexpected(std::move(script).error());
  // The script now carries the content as Base64, so the plain copy is released before the long
  // upload.
  content.clear();
  content.shrink_to_fit();

  // The registration can change while the read is under way; looking it up again keeps the save
  // from going to a host other than the one read.
  auto t2 =
      co_await runtime::on_blocking(transport_lookup, services.db, workspace_path, engine, id, remote_path);
  if (!t2) co_return std::unexpected(std::move(t2).error());
  if (!(*t2 == *t1))
    co_return fail(std::string("workspace remote transport changed during native session save"));

  auto run = run_for_response(std::move(*t2), std::move(*script));
  Result<RemoteText> saved = co_await std::move(run);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  // The result is built from what the host read back after the replacement, not from the content
  // that was sent.
  auto text = checked_text(engine, id, std::move(*saved));
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return document_of(engine, id, remote_path, std::move(*text));
}

}  // namespace quilm::history::edit
