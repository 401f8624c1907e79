// Images attached to a message: the private folder that pasted and imported images are copied
// into, the two commands that fill it, loading one image reference for a run (with its size limit
// and its sandbox), and the forms in which the engines take images.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::engine::images {

// The path of an image reference: none for a blank reference or a data URL; leading "file://"
// prefixes removed; a relative path is taken relative to the workspace.
std::optional<std::filesystem::path> resolve_image_path(std::string_view reference,
                                                        const std::filesystem::path& workspace);

// 8 MiB: the largest image that is pasted, imported or loaded for a run.
inline constexpr std::size_t kMaxImageBytes = 8388608;
// The longest Base64 text (white space removed) of a data URL.
inline constexpr std::size_t kMaxDataUrlChars = 11184816;

// <app home>/pasted-images.
std::filesystem::path pasted_images_dir();

// Saves the bytes as a new "paste-<uuid>.<ext>" in the pasted-images folder and answers its path.
// "empty image payload", "pasted image exceeds 8MB", "create pasted image dir: {}",
// "write pasted image: {}".
Result<std::string> write_pasted_image(std::string_view bytes, std::string_view extension);

// The `save_pasted_image` command: the extension (trimmed, lower-cased) must be png, jpg, jpeg, gif
// or webp ("unsupported image extension: {}"); the data is Base64 with any white space
// ("pasted image exceeds 8MB", "invalid base64 payload").
Result<std::string> save_pasted_image(std::string_view data_base64, std::string_view extension);

// The `import_attachments` command: copies each image file into the pasted-images folder and
// answers the new paths in input order. A path must first pass the workspace guard against
// `allowed_roots` (the registered workspaces, the granted roots, the pasted-images folder); the
// file actually copied is the guarded real path. Refused and failing paths are skipped with one
// "[images] import skipped…" line on standard error each. Never fails as a whole.
std::vector<std::string> import_attachments(const std::vector<std::string>& paths,
                                            const std::vector<std::filesystem::path>& allowed_roots);

// At start-up: deletes every file of the pasted-images folder; every error is ignored.
void sweep_temp_images();

// One loaded image: its MIME type and its bytes in standard Base64.
struct ImageAttachment {
  std::string mime_type;
  std::string data;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// The MIME type of a file name by its extension (png when unknown).
std::string mime_for_path(const std::filesystem::path& path);

// Loads a data URL or a path (file:// prefixes removed, relative to the workspace). A path must lie,
// links resolved, inside the workspace or the pasted-images folder.
Result<ImageAttachment> load_image_attachment(std::string_view reference,
                                              const std::filesystem::path& workspace);

// One stream-json user message as compact JSON text,
// {"type":"user","message":{"role":"user","content":[...]}}: one image block per image path, in
// order, then {"type":"text","text":prompt} when the prompt is not blank.
Result<std::string> user_message_with_images(const std::string& prompt,
                                             const std::vector<std::string>& image_paths,
                                             const std::string& workspace_path);

// The content blocks of an ACP prompt as compact JSON text; none when every image path is blank
// (the caller then sends plain text).
Result<std::optional<std::string>> acp_image_blocks(const std::string& prompt,
                                                    const std::vector<std::string>& image_paths,
                                                    const std::filesystem::path& workspace);

}  // namespace quilm::engine::images
