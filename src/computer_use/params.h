// The parameter records of the tools: what each "tools/call" carries in "arguments", how it is
// read (first failure wins, unknown members skipped) and the JSON Schema each record publishes.
// One field table per record serves both the reader and the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::computer_use {

struct ScreenshotParams {
  std::optional<uint32_t> display_id;
};

struct PointParams {
  double x = 0;
  double y = 0;
  std::optional<uint32_t> display_id;
};

struct OptionalPointParams {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<uint32_t> display_id;
};

struct DragParams {
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  std::optional<uint32_t> display_id;
};

struct ScrollParams {
  std::optional<double> x;
  std::optional<double> y;
  int32_t delta_x = 0;
  int32_t delta_y = 0;
  std::optional<uint32_t> display_id;
};

struct TypeParams {
  std::string text;
  std::optional<uint32_t> display_id;
};

struct KeyParams {
  std::string key;
  std::optional<uint32_t> display_id;
};

struct WaitParams {
  uint64_t ms = 0;
};

struct ElementRefParams {
  std::string state;
  uint64_t ref = 0;
};

struct SetValueParams {
  std::string state;
  uint64_t ref = 0;
  std::string value;
};

// One step of a `sequence` call; only the fields of its type are meaningful.
struct SequenceAction {
  enum class Type { left_click, right_click, double_click, mouse_move, drag, scroll, type, key, wait };
  Type type = Type::wait;
  double x = 0;
  double y = 0;
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  int32_t delta_x = 0;
  int32_t delta_y = 0;
  std::string text;  // type
  std::string key;   // key
  uint64_t ms = 0;   // wait
};

struct SequenceParams {
  std::vector<SequenceAction> actions;
  std::optional<bool> screenshot_after;  // absent means true
  std::optional<uint32_t> display_id;
};

// Reads a call's "arguments" (null or absent count as {}) into record R. The error is the
// reader's message, e.g. "missing field `x`"; callers prefix "failed to deserialize parameters: ".
template <class R>
Result<R> read_params(const Json& arguments);

// The record's JSON Schema (draft 2020-12) with its "title"; built once per process.
template <class R>
const Json& params_schema();

}  // namespace quilm::computer_use
