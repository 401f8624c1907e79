/*
 * Wraps GIO's blocking trash call, copying the error text out before the GError is freed and
 * releasing the file object on success and failure alike.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace quilm::platform {

Result<void> trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

}  // namespace quilm::platform
