/*
 * Prepares the images of a DSH prompt: it loads attachments, builds the prompt's content parts and
 * works out which host settings must change before a model route accepts images. The planning step
 * only reads the host's JSON and returns operations with the revision they were computed from;
 * nothing here sends them. Lookups go through small helpers that turn a missing key or a wrong
 * type into null, so malformed host answers end in an empty plan or an error text. When the host
 * still refuses an image, its error is turned into a text for the user.
 */
#include "engine/adapters/dsh/images.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/images.h"

namespace quilm::dsh_images {

namespace {

// The pointer refers into `obj`, so it is valid only while that value lives unchanged. Null for a
// non-object lets lookups be chained without checking each level's type.
const Json* find(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool text_is(const Json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Accepts a null route. When an id occurs twice the first entry wins, the same one the rewrite in
// declare_image_input changes.
const Json* model_entry(const Json* route, const std::string& model) {
  const Json* models = route ? find(*route, "models") : nullptr;
  if (!models || !models->is_array()) return nullptr;
  for (const Json& m : *models)
    if (text_is(find(m, "id"), model)) return &m;
  return nullptr;
}

bool holds_image(const Json& input) {
  for (const Json& v : input)
    if (v.is_string() && v.get_ref<const std::string&>() == "image") return true;
  return false;
}

// For provider "acme" and key "models" the path is ["providers", "acme", "models"]. The provider
// is one array element, so a dot or slash in its name needs no escaping.
Json set_op(const std::string& provider, const char* key, Json value) {
  return Json{
      {"op", "set"}, {"path", Json::array({"providers", provider, key})}, {"value", std::move(value)}};
}

}  // namespace

// A failed entry doesn't stop the loop, so one error can list them all, but a single failure
// discards the images that did load. Blank entries are skipped.
Result<std::vector<PromptImage>> load_images(const std::vector<std::string>& paths,
                                             const std::string& workspace) {
  std::vector<PromptImage> out;
  std::vector<std::string> failures;
  for (const std::string& entry : paths) {
    const std::string trimmed(text::trim(entry));
    if (trimmed.empty()) continue;
    auto loaded = engine::images::load_image_attachment(entry, workspace);
    if (!loaded) {
      failures.push_back(fmt::format("{}: {}", trimmed, loaded.error()));
      continue;
    }
    PromptImage img{std::move(loaded->mime_type), std::move(loaded->data), std::nullopt};
    if (!trimmed.starts_with("data:")) {
      std::string_view p = trimmed;
      while (p.starts_with("file://")) p.remove_prefix(7);
      const std::string name = std::filesystem::path(p).filename().string();
      // The name ends up in a JSON string, and nlohmann's default dump throws on invalid UTF-8;
      // such an image is kept without a name.
      if (!name.empty() && name != "." && name != ".." && text::is_valid_utf8(name)) img.name = name;
    }
    out.push_back(std::move(img));
  }
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
    return fail(fmt::format("DSH 图片读取失败：{} 张附件中有 {} 张无法读取（{}）", paths.size(),
                            failures.size(), joined));
  }
  return out;
}

// The text part comes first even when the text is empty. A name that is blank after trimming is
// left out.
Json prompt_content(const std::string& text, const std::vector<PromptImage>& images) {
  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"}, {"text", text}});
  for (const PromptImage& img : images) {
    Json part{{"type", "image"}, {"mediaType", img.media_type}, {"data", img.data}};
    if (img.name) {
      const std::string_view n = text::trim(*img.name);
      if (!n.empty()) part["name"] = std::string(n);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<Json> default_input_op(const std::string& provider) {
  return {set_op(provider, "defaultInput", Json::array({"text", "image"}))};
}

// An empty plan means there is nothing to change, either because the provider isn't handled here
// or because images are already accepted. An error means a declaration can't be made.
Result<ImageInputPlan> declare_image_input(const Json& describe, const Json& providers,
                                           const std::string& provider_in, const std::string& model_in) {
  const std::string provider(text::trim(provider_in)), model(text::trim(model_in));
  if (provider.empty() || model.empty())
    return fail("需要先选定 provider/model，quilm 才能为 DSH 声明图片输入");
  if (!providers.is_array()) return ImageInputPlan{};
  const Json* entry = nullptr;
  for (const Json& p : providers)
    if (text_is(find(p, "provider"), provider)) {
      entry = &p;
      break;
    }
  if (!entry || !text_is(find(*entry, "settingsNs"), "llm-pi-ai")) return ImageInputPlan{};

  // A missing or non-boolean "writable" counts as not writable.
  const Json* writable = find(describe, "writable");
  if (!writable || !writable->is_boolean() || !writable->get<bool>())
    return fail(
        fmt::format("DSH 设置不可写，无法为 `{}/{}` 声明图片输入。请在本机可写的 DSH host 上配置后重试。",
                    provider, model));
  const Json* ns = nullptr;
  if (const Json* all = find(describe, "namespaces"); all && all->is_array())
    for (const Json& n : *all)
      if (text_is(find(n, "ns"), "llm-pi-ai")) {
        ns = &n;
        break;
      }
  if (!ns)
    return fail(fmt::format("DSH 没有 `{}` 设置命名空间，无法为 `{}/{}` 声明图片输入。", "llm-pi-ai",
                            provider, model));

  auto route_in = [&](const char* layer) -> const Json* {
    const Json* l = find(*ns, layer);
    const Json* ps = l ? find(*l, "providers") : nullptr;
    return ps ? find(*ps, provider.c_str()) : nullptr;
  };
  // The "value" layer decides whether a declaration is needed; the "user" layer decides which key
  // gets written.
  const Json* route = route_in("value");
  const Json* user_route = route_in("user");

  bool declare = false;
  if (route) {
    const Json* m = model_entry(route, model);
    const Json* input = m ? find(*m, "input") : nullptr;
    // A non-empty "input" on the model outranks the route's "defaultInput": with input ["text"]
    // and defaultInput ["text", "image"] a declaration is still planned. The default counts only
    // when the model has no entry, or its input is missing, empty or not an array.
    if (input && input->is_array() && !input->empty()) {
      if (holds_image(*input)) return ImageInputPlan{};
      declare = true;
    } else {
      const Json* def = find(*route, "defaultInput");
      if (def && def->is_array() && holds_image(*def)) return ImageInputPlan{};
      declare = true;
    }
  } else {
    if (!user_route)
      return fail(fmt::format(
          "DSH 的 `{}` 中没有 `{}` 的配置，quilm 不会仅为发图而凭空创建路由。请先在 DSH 设置中配置该路由。",
          "llm-pi-ai", provider));
    declare = true;
  }
  if (!declare) return ImageInputPlan{};

  const Json* rev = find(*ns, "revision");
  // A negative revision is refused, since converting -1 to the unsigned field would wrap to a huge
  // number.
  if (!rev || !(rev->is_number_unsigned() || (rev->is_number_integer() && rev->get<std::int64_t>() >= 0)))
    return fail("settings/describe 未返回 llm-pi-ai 的 revision，无法安全写入");
  ImageInputPlan plan;
  plan.declare = true;
  plan.revision = rev->get<std::uint64_t>();
  if (model_entry(user_route, model)) {
    // The operation sets the whole "models" array, so it is copied from the user layer and only
    // the matching entry's input is replaced; sending that entry alone would drop the user's other
    // models.
    Json models = *find(*user_route, "models");
    for (Json& m : models) {
      if (!text_is(find(m, "id"), model)) continue;
      if (!m.is_object()) m = Json::object();
      m["input"] = Json::array({"text", "image"});
      break;
    }
    plan.ops.push_back(set_op(provider, "models", std::move(models)));
  } else {
    plan.ops = default_input_op(provider);
  }
  return plan;
}

// Both the code and the reason must match for the longer text; any other error keeps the host's
// own message. Null details are fine, as the lookup then gives null.
std::string attach_error_text(const dsh_host::HostRpcError& e) {
  const Json* reason = find(e.details, "reason");
  if (e.code == "session/attachment-invalid" && text_is(reason, "MODEL_DOES_NOT_SUPPORT_IMAGES"))
    return fmt::format(
        "{}。quilm 已为自定义 llm-pi-ai 路由声明图片输入；仍然被拒绝说明 host 设置不可写、该路由不是 "
        "llm-pi-ai 适配器，或上游接口本身拒绝了图片。",
        e.message);
  return e.message;
}

}  // namespace quilm::dsh_images
